/*
 * Compares the structure of seven compiled schema files with figures written out here: syntax,
 * package, imports, numbers of messages, enumerations and services, and the names at chosen
 * positions. Everything is read from the descriptors that the generated code registers in the
 * process-wide pool, so no .proto file is opened. Because positions follow declaration order,
 * inserting or moving a declaration can fail these tests even where the wire format stays the
 * same.
 */
#include "client_anti_tamper.pb.h"
#include "client_notifications.pb.h"
#include "client_time.pb.h"
#include "dns_relay_telemetry.pb.h"
#include "dtls_commands_v2.pb.h"
#include "enums.pb.h"
#include "ipc.pb.h"

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelk::proto_test {
namespace {

namespace pb = google::protobuf;

// Expected outline of one schema file. imports lists direct imports in declaration order. A null
// first_message or first_enum means the file has none, and last_enum must be set whenever
// first_enum is, since no separate check guards it.
struct FileShape {
    const char* name;
    pb::FileDescriptor::Syntax syntax;
    const char* package;
    std::vector<std::string> imports;
    int messages;  // top level
    int enums;     // top level
    int nested_enums;
    int services;
    const char* first_message;
    const char* first_enum;
    const char* last_enum;
};

// Counts the enumerations declared in a message and, by recursion, in the messages nested in it at
// whatever depth. Top-level enumerations are not part of the result.
int nested_enum_count(const pb::Descriptor* d) {
    int n = d->enum_type_count();
    for (int i = 0; i < d->nested_type_count(); ++i) {
        n += nested_enum_count(d->nested_type(i));
    }
    return n;
}

TEST(SchemaFiles, ShapeMatchesCompiledDescriptors) {
    constexpr auto k2 = pb::FileDescriptor::SYNTAX_PROTO2;
    constexpr auto k3 = pb::FileDescriptor::SYNTAX_PROTO3;
    const FileShape files[] = {
        {"enums.proto", k2, "proto", {}, 0, 119, 0, 0, nullptr, "site_subnet_type", "SplitTunnelCoverage"},
        {"dtls_commands_v2.proto", k2, "proto.dtls_cmd_v2", {"enums.proto"}, 55, 18, 0, 0, "Command", "Command_Id",
         "device_posture_result"},
        {"ipc.proto", k3, "proto.ipc", {}, 47, 6, 7, 0, "C2sVPNCredentials", "NotificationType",
         "RegistrationStatus"},
        {"client_notifications.proto", k2, "proto.client_notifications",
         {"dtls_commands_v2.proto", "client_time.proto", "client_anti_tamper.proto", "dns_relay_telemetry.proto"},
         26, 16, 0, 1, "ClientEventExtraData", "ClientMode", "ClientStatsId"},
        {"client_anti_tamper.proto", k2, "proto.client_anti_tamper", {}, 7, 7, 0, 0, "ProtectState", "ProtectLevel",
         "ClientTamperOperation"},
        {"client_time.proto", k3, "proto.client_time", {}, 3, 2, 0, 0, "ClientTimeInformationSwitch",
         "ClientTimeCategory", "ConnectTimeIds"},
        {"dns_relay_telemetry.proto", k2, "proto.dns_relay_telemetry", {}, 4, 0, 0, 0, "DnsRelayServerStats",
         nullptr, nullptr},
    };
    // Referencing one class per file keeps its descriptor linked in.
    (void)proto::ipc::ClientToService::descriptor();
    (void)proto::client_notifications::EppClientNotifications::descriptor();

    // Two references are enough for seven files because imports bring in the rest:
    // client_notifications.proto imports four files, and dtls_commands_v2.proto among them imports
    // enums.proto. ipc.proto has no imports and is imported by none of the others, so it needs its
    // own.
    for (const auto& f : files) {
        const pb::FileDescriptor* fd = pb::DescriptorPool::generated_pool()->FindFileByName(f.name);
        ASSERT_NE(fd, nullptr) << f.name;
        EXPECT_EQ(fd->syntax(), f.syntax) << f.name;
        EXPECT_EQ(fd->package(), f.package) << f.name;
        // Must hold before the loop, which uses the same index for the descriptor and for
        // f.imports.
        ASSERT_EQ(fd->dependency_count(), static_cast<int>(f.imports.size())) << f.name;
        for (int i = 0; i < fd->dependency_count(); ++i) {
            EXPECT_EQ(fd->dependency(i)->name(), f.imports[i]) << f.name;
        }
        EXPECT_EQ(fd->message_type_count(), f.messages) << f.name;
        EXPECT_EQ(fd->enum_type_count(), f.enums) << f.name;
        int nested = 0;
        for (int i = 0; i < fd->message_type_count(); ++i) {
            nested += nested_enum_count(fd->message_type(i));
        }
        EXPECT_EQ(nested, f.nested_enums) << f.name;
        EXPECT_EQ(fd->service_count(), f.services) << f.name;
        if (f.first_message != nullptr) {
            EXPECT_EQ(fd->message_type(0)->name(), f.first_message) << f.name;
        }
        // dns_relay_telemetry.proto has no enumerations, so index 0 would already be out of range
        // there; the null name skips both lookups.
        if (f.first_enum != nullptr) {
            EXPECT_EQ(fd->enum_type(0)->name(), f.first_enum) << f.name;
            EXPECT_EQ(fd->enum_type(fd->enum_type_count() - 1)->name(), f.last_enum) << f.name;
        }
    }
}

// An index is a zero-based position in the file, so the last one is the count less one: 54 of the
// 55 messages in the tunnel schema, and 46 of the 47 in ipc.proto. A declaration put in front of
// one of these shifts its index.
TEST(SchemaFiles, DeclarationOrderFixesIndexes) {
    const pb::FileDescriptor* enums = proto::site_subnet_type_descriptor()->file();
    EXPECT_EQ(enums->enum_type(37)->name(), "operator");
    EXPECT_EQ(enums->enum_type(60)->name(), "site_conn_type");
    EXPECT_EQ(proto::dtls_cmd_v2::Command::descriptor()->file()->message_type(54)->name(), "UserNotification");
    const pb::FileDescriptor* ipc = proto::ipc::ClientToService::descriptor()->file();
    EXPECT_EQ(ipc->message_type(25)->name(), "ClientToService");
    EXPECT_EQ(ipc->message_type(46)->name(), "ServiceToClient");
    const pb::FileDescriptor* cn = proto::client_notifications::EppClientNotifications::descriptor()->file();
    EXPECT_EQ(cn->message_type(4)->name(), "EppClientNotifications");
    EXPECT_EQ(cn->service(0)->method(0)->name(), "sendNotification");
    EXPECT_EQ(cn->service(0)->method(0)->input_type()->name(), "ClientTelemetryRequest");
}

TEST(SchemaFiles, OneofsAndRequiredFields) {
    struct Oneof {
        const pb::Descriptor* (*descriptor)();
        const char* name;
        int members;
    };
    // Members are counted whatever their type, so adding one to a oneof means updating its row.
    const Oneof oneofs[] = {
        {proto::ipc::ClientToService::descriptor, "body", 24},
        {proto::ipc::ServiceToClient::descriptor, "body", 12},
        {proto::ipc::C2sCertificate::descriptor, "target", 2},
        {proto::ipc::S2cNotificationMessageExtra::descriptor, "content", 8},
        {proto::client_anti_tamper::ClientAntiTamperEvent::descriptor, "event_data", 4},
    };
    for (const auto& o : oneofs) {
        const pb::OneofDescriptor* od = o.descriptor()->FindOneofByName(o.name);
        ASSERT_NE(od, nullptr) << o.name;
        EXPECT_EQ(od->field_count(), o.members) << o.descriptor()->full_name();
    }

    // Required fields exist in four records of the tunnel command schema only.
    std::vector<std::string> with_required;
    const pb::FileDescriptor* dtls = proto::dtls_cmd_v2::Command::descriptor()->file();
    for (int i = 0; i < dtls->message_type_count(); ++i) {
        const pb::Descriptor* d = dtls->message_type(i);
        for (int j = 0; j < d->field_count(); ++j) {
            // A missing required field makes a normal parse or serialize fail, so such a field
            // cannot be dropped without breaking old peers. The break lists a message once even if
            // it has several. Names are collected in declaration order, and the comparison below
            // depends on that order. Messages nested in others are not visited.
            if (d->field(j)->is_required()) {
                with_required.push_back(d->name());
                break;
            }
        }
    }
    EXPECT_EQ(with_required,
              (std::vector<std::string>{"Command", "LinkRevision", "ChangeZelkSrvRange", "DevicePostureProperty"}));
}

}  // namespace
}  // namespace zelk::proto_test
