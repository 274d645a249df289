#pragma once

#include <string>
#include <utility>

#include "apispec/core-client.gen.h"
#include "common/error.h"
#include "quorvel/config.h"

// The appliance's calls to the cloud service, apart from the registration of
// peripherals. Each takes the settings by value, changes nothing in them,
// writes no file and keeps no state. The bearer token and the connection
// string are never logged.
//
// Threads: every call is thread-safe (each makes its own HTTP client and
// handle) and blocks its caller until the reply has been read or the
// request has failed. The state loop's task makes all of them; the hot-plug
// task makes the online probe too, before it registers a peripheral. The
// three POST requests have no overall time limit: only the HTTP client's
// stall limit (apispec::replyStallLimit) ends one whose reply stops coming.
namespace quorvel {

// The online probe: a GET of config.CoreApiUrl exactly as it stands, limited
// to 5 s overall (connecting, redirects, the reply's header); at most 10
// requests in a chain of redirects. True when any reply arrived, whatever its
// status; false on every failure. Logs nothing. Thread-safe.
bool CanPhoneHome(Config config);

// Enrolment: POST ./quorvels with {} and no time limit. On a failure the
// error's text is logged as one line and returned, with the empty record when
// no reply came, or the record as far as it was read.
std::pair<apispec::QuorvelAutoRegisterResponse, common::Error> RegisterQuorvel(Config config);

// One attempt at the broker connection string: POST ./quorvels/{QuorvelId}
// with the device identifier. Logs nothing. Gives the connection string, or
// the empty text and the error: the transport or reading error, or "no
// connection string found, continuing polling" when the reply has none.
std::pair<std::string, common::Error> PollingConnectionString(Config config);

// The bearer token: the same request. Gives the reply's token as it stands
// (possibly empty). When no reply comes or its body cannot be read, the
// error's text is logged as one line and the process ends at once with
// status 1.
std::string QuorvelToken(Config config);

}  // namespace quorvel
