/*
 * Builds certificates and signed packages for tests by running a Python tool as a child process.
 * Each public method of TestPki turns its parameters into a command line; run() puts the
 * interpreter and the script in front, and run_process() starts it and waits. Calls share no state
 * in memory but the folder: a name becomes a path prefix in it, so a later call finds an earlier
 * result by name.
 */
#include "core/crypto/testing/test_pki.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

extern char** environ;

namespace zelk::testing {

std::string python3_path() {
    const char* env = std::getenv("ZELK_PYTHON3");
    // A variable set to nothing counts as unset, so the result is not an empty program path.
    return env && *env ? env : "/usr/bin/python3";
}

std::filesystem::path source_dir() {
    const char* env = std::getenv("ZELK_SOURCE_DIR");
    if (env && *env) {
        return env;
    }
    // Compiled in for a test program started by hand: __FILE__ is relative to the tree (prefix maps).
    return ZELK_SOURCE_TREE;
}

int run_process(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) {
        // The pointers borrow the strings of argv, which stay alive until the child has been
        // started; posix_spawn does not write through them.
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn does no PATH search, so argv[0] must be a path. The child inherits this
    // process's environment.
    if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) {
        return -1;
    }
    int status = 0;
    // A signal may interrupt the wait; giving up then would leave the child unreaped and its
    // status unknown.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    // A child ended by a signal has no exit status and answers -1, which run() treats as a failure
    // like any nonzero status.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// "ca" is also the default issuer in CertOptions, so issue() needs no make_ca() call first.
TestPki::TestPki(std::filesystem::path dir) : dir_(std::move(dir)) {
    make_ca("ca", "Zelk Test CA");
}

void TestPki::run(std::vector<std::string> args) {
    args.insert(args.begin(), {python3_path(), (source_dir() / "tools/pki/make_pki.py").string()});
    if (run_process(args) != 0) {
        std::string line;
        for (const auto& a : args) {
            line += a + " ";
        }
        throw std::runtime_error("PKI tool failed: " + line);
    }
}

void TestPki::make_ca(const std::string& name, const std::string& cn, std::int64_t not_before,
                      std::int64_t not_after) {
    run({"ca", "--out", prefix(name), "--cn", cn, "--not-before", std::to_string(not_before), "--not-after",
         std::to_string(not_after)});
}

void TestPki::issue(const std::string& name, const CertOptions& options) {
    std::vector<std::string> args = {"cert",   "--ca",         prefix(options.ca),
                                     "--out",  prefix(name),   "--kind",
                                     options.kind, "--cn",     options.cn,
                                     "--not-before", std::to_string(options.not_before), "--not-after",
                                     std::to_string(options.not_after)};
    for (const auto& ou : options.ous) {
        args.insert(args.end(), {"--ou", ou});
    }
    for (const auto& host : options.hosts) {
        args.insert(args.end(), {"--host", host});
    }
    if (!options.key_pass.empty()) {
        args.insert(args.end(), {"--key-pass", options.key_pass});
    }
    run(std::move(args));
}

void TestPki::sign(const std::string& signer, const std::filesystem::path& file,
                   const std::filesystem::path& signature) {
    run({"sign", "--signer", prefix(signer), "--in", file.string(), "--out", signature.string()});
}

void TestPki::package(const std::string& signer, const std::filesystem::path& manifest,
                      const std::filesystem::path& out,
                      const std::vector<std::pair<std::string, std::filesystem::path>>& extra, bool signed_) {
    std::vector<std::string> args = {"package", "--signer", prefix(signer), "--manifest", manifest.string(),
                                     "--out", out.string()};
    for (const auto& [name, path] : extra) {
        args.insert(args.end(), {"--add", name + "=" + path.string()});
    }
    if (!signed_) {
        args.push_back("--no-signature");
    }
    run(std::move(args));
}

}  // namespace zelk::testing
