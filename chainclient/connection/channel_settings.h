// How a connection to the node or the endorser is set up: the channel arguments every
// connection carries (the reply size limit among them) and the TLS credentials made from a
// grpcTLSConfig (client certificate and key, CA pool, expected server name).
// Stateless; safe from any thread.
#pragma once

#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <memory>

#include "chainclient/connection/options.h"
#include "common/error.h"

namespace chainclient {

// Largest reply message accepted from the node or the endorser (64 MiB - 1).
inline constexpr int kMaxReplyBytes = 67108863;

// The arguments of every node and endorser channel.
grpc::ChannelArguments BaseArguments();

// TLS credentials from the files `tls` names; sets the expected server name on `args`.
// File errors pass through with their own texts; a CA file without a usable certificate
// fails with "certPool add ca cert failed".
common::Result<std::shared_ptr<grpc::ChannelCredentials>> TlsCredentials(
    const grpcTLSConfig& tls, grpc::ChannelArguments& args);

}  // namespace chainclient
