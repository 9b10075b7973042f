#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// Test PKIs made at test time with tools/pki/make_pki.py (run by the interpreter named in ZELK_PYTHON3).
namespace zelk::testing {

// The interpreter for the project's Python tools: ZELK_PYTHON3, else /usr/bin/python3.
std::string python3_path();
// The source tree: ZELK_SOURCE_DIR, else the tree this file was compiled from.
std::filesystem::path source_dir();
// Runs argv[0] with the arguments (no shell) and answers its exit status; -1 when it could not run.
int run_process(const std::vector<std::string>& argv);

class TestPki {
public:
    // What to issue; chain the setters: CertOptions("codesign").ou("TEAM").valid(-86400, -60).
    struct CertOptions {
        std::string kind = "client";  // server, client, codesign or plain
        std::string cn = "zelk-test";
        std::vector<std::string> ous;
        std::vector<std::string> hosts;
        std::int64_t not_before = -3600;      // seconds relative to now
        std::int64_t not_after = 365 * 86400;  // seconds relative to now
        std::string key_pass;                  // empty: key unencrypted
        std::string ca = "ca";                 // name of the issuing CA in this folder

        CertOptions() = default;
        explicit CertOptions(std::string k) : kind(std::move(k)) {}
        CertOptions& common_name(std::string v) { cn = std::move(v); return *this; }
        CertOptions& ou(std::string v) { ous.push_back(std::move(v)); return *this; }
        CertOptions& host(std::string v) { hosts.push_back(std::move(v)); return *this; }
        CertOptions& valid(std::int64_t from, std::int64_t to) { not_before = from; not_after = to; return *this; }
        CertOptions& encrypted(std::string pass) { key_pass = std::move(pass); return *this; }
        CertOptions& issuer(std::string name) { ca = std::move(name); return *this; }
    };

    // Makes the CA "ca" (ca.crt, ca.key) in the folder, which must exist.
    explicit TestPki(std::filesystem::path dir);

    const std::filesystem::path& dir() const { return dir_; }
    std::filesystem::path ca_cert() const { return crt("ca"); }
    std::filesystem::path crt(const std::string& name) const { return dir_ / (name + ".crt"); }
    std::filesystem::path key(const std::string& name) const { return dir_ / (name + ".key"); }

    // Each throws std::runtime_error when the tool fails.
    void make_ca(const std::string& name, const std::string& cn, std::int64_t not_before = -3600,
                 std::int64_t not_after = 10LL * 365 * 86400);
    void issue(const std::string& name, const CertOptions& options);
    void sign(const std::string& signer, const std::filesystem::path& file, const std::filesystem::path& signature);
    void package(const std::string& signer, const std::filesystem::path& manifest, const std::filesystem::path& out,
                 const std::vector<std::pair<std::string, std::filesystem::path>>& extra = {}, bool signed_ = true);

private:
    void run(std::vector<std::string> args);
    std::string prefix(const std::string& name) const { return (dir_ / name).string(); }
    std::filesystem::path dir_;
};

}  // namespace zelk::testing
