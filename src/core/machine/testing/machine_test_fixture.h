/*
 * Builds a small system tree in a temporary folder, for tests that hand root() to a reader. The
 * helpers format one kind of system file each and pass it to put, which maps the absolute path
 * into the folder. Route lines are also kept in memory, because the route table is rewritten whole
 * on each addition.
 */
#pragma once

#include "core/testing/temp_root.h"
#include "core/utils.h"

#include <utmp.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace zelk::testing {

// A file-system root holding the system files the machine readers look at.
class MachineFixture {
public:
    const std::filesystem::path& root() const { return dir_.path(); }

    // relative_path drops the leading slash. Without that, joining an absolute path would discard
    // the temporary folder and write to the real system file. A failed write throws, so it cannot
    // pass for a reader that found nothing.
    void put(const std::string& absolute, const std::string& content) const {
        const auto path = dir_.path() / std::filesystem::path(absolute).relative_path();
        std::filesystem::create_directories(path.parent_path());
        if (!write_file(path, content)) {
            throw std::runtime_error("fixture write failed: " + path.string());
        }
    }

    // Takes a file or a whole folder; a path that does not exist is no error.
    void remove(const std::string& absolute) const {
        std::filesystem::remove_all(dir_.path() / std::filesystem::path(absolute).relative_path());
    }

    void interface(const std::string& name, const std::string& type, const std::string& address) const {
        put("/sys/class/net/" + name + "/type", type + "\n");
        put("/sys/class/net/" + name + "/address", address + "\n");
    }

    // Adds to the earlier routes, so call order is table order. Destination and mask are zero,
    // flags 0003 mean up and via a gateway, and the metric is the seventh column.
    void default_route(const std::string& iface, int metric = 0) const {
        routes_ += iface + "\t00000000\t0102A8C0\t0003\t0\t0\t" + std::to_string(metric) + "\t00000000\t0\t0\t0\n";
        put("/proc/net/route", kRouteHeader + routes_);
    }

    // For lines that default_route cannot produce; give all columns, without the line break.
    void route_line(const std::string& line) const {
        routes_ += line + "\n";
        put("/proc/net/route", kRouteHeader + routes_);
    }

    // The id links the two files: seat0 names it as ACTIVE, and the session file has it as its
    // name.
    void active_session(const std::string& id, const std::string& user, const std::string& klass) const {
        put("/run/systemd/seats/seat0", "# seat\nIS_SEAT0=1\nACTIVE=" + id + "\nACTIVE_UID=1000\n");
        put("/run/systemd/sessions/" + id, "UID=1000\nUSER=" + user + "\nACTIVE=1\nSEAT=seat0\nCLASS=" + klass + "\n");
    }

    static struct utmp utmp_record(short type, const char* line, const char* user, std::int32_t when) {
        struct utmp r {};
        r.ut_type = type;
        // strncpy fills the rest of the field with zeros. A name as long as the field gets no
        // terminator, which the utmp format allows.
        std::strncpy(r.ut_line, line, sizeof r.ut_line);
        std::strncpy(r.ut_user, user, sizeof r.ut_user);
        r.ut_tv.tv_sec = when;
        return r;
    }

    void utmp(const std::vector<struct utmp>& records) const {
        std::string bytes(reinterpret_cast<const char*>(records.data()), records.size() * sizeof(struct utmp));
        put("/run/utmp", bytes);
    }

    // A complete machine: host name, os-release, boot time, a console user and one Ethernet interface.
    void full() const {
        put("/proc/sys/kernel/hostname", "lab-host\n");
        put("/etc/os-release", "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
        put("/proc/stat", "cpu  1 2 3\nintr 5\nbtime 1700000000\nprocesses 9\n");
        active_session("3", "alice", "user");
        interface("eth0", "1", "52:54:00:AB:CD:EF");
        default_route("eth0");
    }

private:
    static constexpr const char* kRouteHeader =
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
    TempDir dir_;
    // Mutable because the helpers are const: test setups receive the fixture as a const reference.
    mutable std::string routes_;
};

}  // namespace zelk::testing
