#pragma once

#include <google/protobuf/message.h>
#include <google/protobuf/stubs/logging.h>

#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

// Table-driven golden checks of the generated schema classes: a row names a
// message type, gives its input (text format or wire bytes) and the expected
// wire bytes, the completeness of the parse, the one-line text form and what
// the protobuf library logs meanwhile.
namespace zelk::proto_test {

// How the library's parse entry points treat the input.
enum class Parse {
    kComplete,  // ParseFromString succeeds
    kPartial,   // only ParsePartialFromString succeeds: required fields missing
    kFails,     // both fail (malformed input or invalid UTF-8 in proto3)
};

enum class In { kText, kHex };

struct GoldenCase {
    const char* type;   // full message name, e.g. "proto.ipc.ClientToService"
    In in;
    const char* input;  // text format, or hex bytes (spaces ignored)
    const char* hex;    // expected serialization; unused when the parse fails
    Parse parse;
    const char* debug;  // expected ShortDebugString after the input; nullptr: not checked
    const char* log;    // text every library log line of the row contains; nullptr: no log
};

void PrintTo(const GoldenCase& c, std::ostream* os);

std::string from_hex(std::string_view hex);
std::string to_hex(std::string_view bytes);

// A new instance of the generated class of a message type (null when unknown).
std::unique_ptr<google::protobuf::Message> new_message(const std::string& full_name);

// Collects what the protobuf library logs while it lives.
class ProtobufLogCapture {
public:
    ProtobufLogCapture();
    ~ProtobufLogCapture();
    ProtobufLogCapture(const ProtobufLogCapture&) = delete;
    ProtobufLogCapture& operator=(const ProtobufLogCapture&) = delete;

    const std::vector<std::string>& lines() const { return lines_; }
    bool contains(std::string_view text) const;

private:
    static void handle(google::protobuf::LogLevel level, const char* file, int line,
                       const std::string& message);

    google::protobuf::LogHandler* previous_;
    std::vector<std::string> lines_;
};

// Runs one row with gtest assertions.
void run_golden(const GoldenCase& c);

}  // namespace zelk::proto_test
