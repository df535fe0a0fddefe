// Sets or unsets one environment variable for the lifetime of the object and
// restores the earlier state afterwards.
//
//   EnvVar proxy("HTTP_PROXY", "127.0.0.1:3128");   // set
//   EnvVar none("https_proxy", std::nullopt);        // unset
//
// Thread: the environment is process-wide; use it only where no other thread
// reads the environment at the same time (a test's own set-up).
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace larkwell::testing {

class EnvVar {
public:
    EnvVar(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str())) old_ = old;
        if (value)
            ::setenv(name_.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }
    ~EnvVar() {
        if (old_)
            ::setenv(name_.c_str(), old_->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }
    EnvVar(const EnvVar&) = delete;
    EnvVar& operator=(const EnvVar&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

}  // namespace larkwell::testing
