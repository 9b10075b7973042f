/*
 * The tests check how a path selects a model, that member names match exactly, and which header
 * names may be shown. Models are compared by address, which works because each lookup returns a
 * reference into one static table.
 */
#include "core/reply_models.h"

#include <gtest/gtest.h>

namespace zelk {
namespace {

TEST(ReplyModelsTest, PathsChooseTheirReplysModel) {
    struct Case {
        const char* path;
        Reply reply;
    };
    // The rows cover a plain match, a variable part after "actions/", a dropped query, a prefix in
    // front of the known path, and near misses: a letter in front, a segment behind, and an empty
    // path.
    const Case cases[] = {
        {"sync/UpdateClientStatus", Reply::status},
        {"getCfg", Reply::configuration},
        {"actions", Reply::actions},
        {"actions/a%2Fb", Reply::envelope},
        {"api/endpoint-registration/region", Reply::region},
        {"registration/start", Reply::certificate},
        {"get-sdk-download-url?processorType=x64&sdkVersion=1", Reply::download_url},
        {"/api/epp-config/getCfg", Reply::configuration},
        {"xgetCfg", Reply::unknown},
        {"getCfg/extra", Reply::unknown},
        {"", Reply::unknown},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(&reply_model_for_path(c.path), &reply_model(c.reply)) << c.path;
    }
    EXPECT_EQ(&request_model_for_path("actions/x"), &reply_model(Reply::action_report));
    EXPECT_EQ(&request_model_for_path("check-connection"), &reply_model(Reply::unknown));
}

TEST(ReplyModelsTest, NamesAreListedExactly) {
    const auto& status = reply_model(Reply::status);
    EXPECT_TRUE(status.shows("actions"));
    EXPECT_TRUE(status.shows("error"));
    // Letter case, a trailing blank and an escaped first letter each make a different name, even
    // where a JSON parser would decode it to "actions".
    for (const char* other : {"Actions", "actions ", "\\u0061ctions", "token", "password", ""}) {
        EXPECT_FALSE(status.shows(other)) << other;
    }
    EXPECT_FALSE(reply_model(Reply::unknown).shows("error"));
    EXPECT_FALSE(reply_model(Reply::configuration).shows_entry("upgrade"));
}

TEST(ReplyModelsTest, HeadersShownAreAShortList) {
    for (const char* name : {"Content-Type", "content-length", "DATE", "Server"}) {
        EXPECT_TRUE(is_shown_header(name)) << name;
    }
    // The near misses "Content-Typ" and "Content-Type " show that neither a prefix nor a padded
    // name is enough.
    for (const char* name : {"Authorization", "Cookie", "Set-Cookie", "WWW-Authenticate", "X-Session", "Location",
                             "Content-Typ", "Content-Type ", "X-Verify"}) {
        EXPECT_FALSE(is_shown_header(name)) << name;
    }
}

}  // namespace
}  // namespace zelk
