// The installer program: installs a signed package's payload into a target folder.
//
//   epp_pkg_installer -pkg PACKAGE -target FOLDER [-anchor PEM] [-team ID]
//
// The anchor and team default to the engine vendor's (resources folder, build constant). Checks the
// signature again (it is started by the daemon, but trusts no earlier check), then every payload digest.
// Runs nothing from the package. Exit status 0 on success, 1 when the package is refused or cannot be
// installed, 2 on a usage error. Its output is the installation log: every line passes the log's escaping rule.

#include "engine/install/engine_trust.h"
#include "core/package/package_extract.h"
#include "runtime/escaped_text.h"

#include <sys/stat.h>

#include <iostream>
#include <streambuf>
#include <string>
#include <string_view>

namespace {

// Hands each line on escaped (rt::escaped_text): a name from a package (an entry, a listed path) may hold
// controls, a terminal's escapes or a carriage return, and reaches the log file only as visible text.
class EscapedLines final : public std::streambuf {
public:
    explicit EscapedLines(std::streambuf* out) : out_(out) {}
    EscapedLines(const EscapedLines&) = delete;
    EscapedLines& operator=(const EscapedLines&) = delete;

protected:
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        if (traits_type::to_char_type(c) == '\n') {
            return put_line(true) ? c : traits_type::eof();
        }
        line_.push_back(traits_type::to_char_type(c));
        return c;
    }
    int sync() override { return put_line(false) && out_->pubsync() == 0 ? 0 : -1; }

private:
    bool put_line(bool end) {
        std::string text = zelk::rt::escaped_text(line_);
        line_.clear();
        if (end) text.push_back('\n');
        return out_->sputn(text.data(), static_cast<std::streamsize>(text.size())) ==
               static_cast<std::streamsize>(text.size());
    }

    std::streambuf* out_;
    std::string line_;
};

int run(int argc, char** argv) {
    std::string package;
    std::string target;
    zelk::CodeSigningTrust trust;
    bool anchor_given = false;
    bool team_given = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (i + 1 >= argc) {
            std::cerr << "epp_pkg_installer: " << arg << " needs a value\n";
            return 2;
        }
        const std::string value = argv[++i];
        if (arg == "-pkg") {
            package = value;
        } else if (arg == "-target") {
            target = value;
        } else if (arg == "-anchor") {
            trust.anchor_pem = value;
            anchor_given = true;
        } else if (arg == "-team") {
            trust.team_id = value;
            team_given = true;
        } else {
            std::cerr << "epp_pkg_installer: unknown option " << arg << "\n";
            return 2;
        }
    }
    if (package.empty() || target.empty()) {
        std::cerr << "usage: epp_pkg_installer -pkg PACKAGE -target FOLDER [-anchor PEM] [-team ID]\n";
        return 2;
    }
    if (!anchor_given) trust.anchor_pem = zelk::engine_vendor_anchor_path();
    if (!team_given) trust.team_id = zelk::engine_vendor_team_id();

    std::cout << "epp_pkg_installer: installing " << package << " into " << target << std::endl;
    const bool ok = zelk::install_package_payload(package, target, trust, std::cout);
    std::cout.flush();
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    ::umask(022);
    EscapedLines out(std::cout.rdbuf());
    EscapedLines err(std::cerr.rdbuf());
    std::streambuf* const cout_buf = std::cout.rdbuf(&out);
    std::streambuf* const cerr_buf = std::cerr.rdbuf(&err);
    const int status = run(argc, argv);
    std::cout.flush();
    std::cerr.flush();
    std::cout.rdbuf(cout_buf);
    std::cerr.rdbuf(cerr_buf);
    return status;
}
