// An environment setting for the length of a test: the variable's earlier value (or its
// absence) comes back when the object goes.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace vkt3 {

class CScopedEnv {
  public:
    CScopedEnv(const std::string& variable, const std::string& value) : name(variable) {
        if (const char* old = std::getenv(name.c_str())) earlier = old;
        setenv(name.c_str(), value.c_str(), 1);
    }
    ~CScopedEnv() {
        if (earlier) {
            setenv(name.c_str(), earlier->c_str(), 1);
        } else {
            unsetenv(name.c_str());
        }
    }
    CScopedEnv(const CScopedEnv&) = delete;
    CScopedEnv& operator=(const CScopedEnv&) = delete;

  private:
    std::string name;
    std::optional<std::string> earlier;
};

}  // namespace vkt3
