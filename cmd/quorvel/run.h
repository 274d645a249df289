#pragma once

// What the agent does once start-up is done; it never returns.
namespace agent {

[[noreturn]] void Run();

}  // namespace agent
