# The trovexacon service as a container image: a build stage on Debian 12 that builds the Debian
# package with the project's own install step, and a runtime stage on debian:bookworm-slim that
# installs that package, and so only the runtime libraries its Depends name.
#
#   podman build --build-arg TROVEXACON_COMMIT=$(git rev-parse --short=12 HEAD) -t trovexacon .
#   podman run --rm -p 8000:8000 -e TROVEXACON_QUERY_MNEMONIC=... -e TROVEXACON_NODE=... trovexacon
#
# (docker build and docker run take the same arguments.) A package built beforehand can stand in
# for the build stage: put it in the build context and name it with
# --build-arg TROVEXACON_DEB=trovexacon_0.1.0_amd64.deb.

FROM debian:bookworm AS build
# The commit --version names (the context carries no git history).
ARG TROVEXACON_COMMIT=unknown
ARG TROVEXACON_DEB=
# How many compile jobs (empty: one per CPU).
ARG TROVEXACON_BUILD_JOBS=
COPY . /src
WORKDIR /src
RUN set -eu; mkdir /out; \
    if [ -n "$TROVEXACON_DEB" ]; then cp "$TROVEXACON_DEB" /out/trovexacon.deb; exit 0; fi; \
    scripts/install-deps.sh --build-only; \
    cmake -S . -B /build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
          -DTROVEXACON_COMMIT="$TROVEXACON_COMMIT" -DTROVEXACON_BENCHMARKS=OFF \
          -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON; \
    cmake --build /build ${TROVEXACON_BUILD_JOBS:+-j $TROVEXACON_BUILD_JOBS} \
          --target trovexacon trovexacon-account trovexacon-tx; \
    cd /build && cpack -G DEB -B /build/package; \
    cp /build/package/trovexacon_*.deb /out/trovexacon.deb

FROM debian:bookworm-slim
COPY --from=build /out/trovexacon.deb /tmp/trovexacon.deb
COPY packaging/container/healthcheck.sh /usr/lib/trovexacon/healthcheck
RUN set -eu; \
    apt-get update; \
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends /tmp/trovexacon.deb; \
    rm -rf /tmp/trovexacon.deb /var/lib/apt/lists/* /var/cache/apt/*; \
    groupadd --system --gid 10001 trovexacon; \
    useradd --system --uid 10001 --gid 10001 --home-dir /nonexistent --no-create-home \
            --shell /usr/sbin/nologin trovexacon; \
    install -d -o trovexacon -g trovexacon -m 0700 /var/lib/trovexacon
# conf/sdk.yaml is read from the working directory: mount one at /etc/trovexacon/conf/sdk.yaml
# (conf/sdk.yaml.example beside it lists every key). The settings come from the environment;
# the package's /etc/trovexacon/env is for the systemd unit and stays unused here.
WORKDIR /etc/trovexacon
# A fixed numeric user, so that an orchestrator can tell it is not root.
USER 10001:10001
EXPOSE 8000
STOPSIGNAL SIGTERM
HEALTHCHECK --interval=30s --timeout=5s --start-period=5s --retries=3 \
    CMD ["/usr/lib/trovexacon/healthcheck"]
ENTRYPOINT ["/usr/bin/trovexacon"]
