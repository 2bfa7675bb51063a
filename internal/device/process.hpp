#pragma once
// Runs device programs: an argument vector, no shell, standard output and the exit status captured,
// and a generous time limit so a hung program cannot hold a request worker forever.

#include <chrono>
#include <string>
#include <vector>

#include "internal/shared/result.hpp"

namespace taviro::device {

struct CommandOutput {
    std::string out;  // standard output
    std::string err;  // standard error
    int status = 0;   // exit status; 128 + signal number when the program was killed
};

class CommandRunner {
  public:
    explicit CommandRunner(std::chrono::milliseconds timeout = std::chrono::minutes(5)) : timeout_(timeout) {}
    virtual ~CommandRunner() = default;

    // Fails only when the program cannot be started ("exec: "name": executable file not found in $PATH")
    // or had to be killed at the time limit; a non-zero exit status is reported in the output.
    [[nodiscard]] virtual Result<CommandOutput> Run(const std::vector<std::string>& argv,
                                                    std::string_view input = {}) const;

    // Standard output of a successful run; a non-zero exit fails with "exit status N".
    [[nodiscard]] Result<std::string> Output(const std::vector<std::string>& argv) const;
    // Runs and checks the exit status only.
    [[nodiscard]] Result<> Exec(const std::vector<std::string>& argv) const;

  private:
    std::chrono::milliseconds timeout_;
};

// The runner used in production.
const CommandRunner& DefaultRunner();

}  // namespace taviro::device
