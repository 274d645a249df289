#pragma once

// The stack of the link's threads that run rabbitmq-c's decoding. Internal to
// the rabbitmq module.

#include <amqp.h>

#include <cstddef>

namespace rabbitmq {

// The largest frame the link asks for; a broker that offers less gets less.
// Lower would not bound anything: a broker whose own limit is this size
// passes on frames this large, rabbitmq-c would refuse such a frame and end
// the connection, and the broker would hand the same request out again after
// every re-dial.
inline constexpr int frameMax = AMQP_DEFAULT_FRAME_SIZE;

// rabbitmq-c decodes field tables and arrays recursively, and the peer
// chooses how deeply they nest: any publisher in a request's headers, the
// broker in the server properties of every dial (which the library then
// copies, recursively too). The deepest nesting that one frame holds is
// arrays in arrays, 5 bytes a level (type and length): about 26,200 levels
// in a frame of frameMax bytes (tables in tables take 6 bytes a level; the
// server properties come before the frame size is agreed, in at most 65536
// bytes). The library's decoder uses 96 bytes of stack per array level on
// x86-64 (112 per table level) and 72 on armhf (80), measured by painting
// the stack of a thread that decoded such headers; the sanitizers do not
// change that, since the library is not built with them.
inline constexpr std::size_t decoderStackPerLevel = sizeof(void*) == 8 ? 96 : 72;
inline constexpr std::size_t deepestNesting = static_cast<std::size_t>(frameMax) / 5;

// The stack that a thread which decodes frames needs beyond the process
// default (which covers the rest of its work): the deepest nesting, half as
// much again for a library built otherwise, in whole MiB. 4 MiB on x86-64,
// 3 MiB on the appliance. Such threads: each live connection's I/O thread,
// the connection watcher (its re-dials) and each served queue's request
// loop. A caller of Dial decodes the server properties on its own thread:
// the main thread's stack, which grows up to the process's stack limit
// (8 MiB by default), has room for them.
inline constexpr std::size_t decodingStack =
    (deepestNesting * decoderStackPerLevel * 3 / 2 + (std::size_t{1} << 20) - 1) & ~((std::size_t{1} << 20) - 1);

}  // namespace rabbitmq
