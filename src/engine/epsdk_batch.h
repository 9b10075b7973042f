#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace zelk {

// One call of a command batch: a method name and its input.
struct EPSDKCall {
    std::string method;
    nlohmann::json input;
};

// A command batch before it is written: a category and its calls (the daemon sends one call per batch).
struct EPSDKBatch {
    std::string category;
    std::vector<EPSDKCall> calls;

    // {"data":{"<category>":[{"@name":"<method>","input":<input>},...]},"type":"epsdk"}: compact, members of
    // every object in ascending byte order, non-ASCII written as UTF-8 (invalid UTF-8 is replaced).
    std::string text() const;
};

// The text of a one-call batch.
std::string build_batch_text(const std::string& category, const std::string& method, const nlohmann::json& input);

// A fresh batch context: a random UUID in upper-case hexadecimal digits with four hyphens (36 characters).
std::string new_batch_context();

}  // namespace zelk
