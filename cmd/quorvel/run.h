#pragma once

// What the agent does once start-up is done; it never returns.
namespace agent {

// Builds the Agent (Agent::Open; the process ends with status 1 when that
// fails), makes its closes a shutdown step and runs its state loop on the
// calling thread for the life of the process.
[[noreturn]] void Run();

}  // namespace agent
