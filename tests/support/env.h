// Sets or unsets one environment variable for the lifetime of the object and
// restores the earlier state afterwards.
//
//   EnvVar proxy("HTTP_PROXY", "127.0.0.1:3128");   // set
//   EnvVar none("https_proxy", std::nullopt);        // unset
//   NetworkEnv clean;                                // no proxy, no override
//
// Thread: the environment is process-wide; use it only where no other thread
// reads the environment at the same time (a test's own set-up).
#pragma once

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

// The network settings of the environment unset for the lifetime of the
// object: every proxy variable libcurl reads and the installer's own feed and
// tracking overrides (FEED_URL, TRACE_URL), so that the machine's environment
// can neither steer a test nor stand between it and loopback. A test sets the
// one it is about after this.
class NetworkEnv {
public:
    NetworkEnv() {
        for (const char* name : {"FEED_URL", "TRACE_URL", "HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy",
                                 "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy"})
            vars_.push_back(std::make_unique<EnvVar>(name, std::nullopt));
    }

private:
    std::vector<std::unique_ptr<EnvVar>> vars_;
};

}  // namespace larkwell::testing
