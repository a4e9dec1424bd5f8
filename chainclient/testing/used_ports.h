// The loopback ports that fake nodes and test listeners of this process have had. The process
// keeps its node connections for good, one per target, so a node that came up on the port of
// an earlier one (stopped, or a port where nothing listened) would meet a connection still
// backing off from that earlier end, and its first calls would fail as unavailable.
#pragma once

namespace chainclient::testing_support {

// Records `port` as had; false when this process had it before.
bool ClaimPort(int port);

// A port on 127.0.0.1 where nothing listens now and that this process never had before: for a
// server to take, or as the address of a peer that is not there.
int FreePort();

}  // namespace chainclient::testing_support
