/*
 * Runs two users of the core as separate processes through the command-line driver, each with its
 * own configuration directory, against one shared registration test server. user_process builds
 * the environment that points the driver at that server, runs one command and returns its printed
 * lines. The test creates a user in the first process and verifies an identity for it. The second
 * process must then find that user by the identity and must know nothing of the first user's
 * settings.
 */
#include "core/foundation/hex.h"
#include "support/https/registration_test_server.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace tavlo::test;

// One user of the core, run as its own process through the command-line driver.
class user_process {
public:
    // The environment prefix gives the driver the server's address, the CA file, the hex signing
    // public key and a file key store, with statistics off. It ends with a space so the driver's
    // path follows directly.
    explicit user_process(const registration_test_server& server)
    {
        const auto key = registration_test_server::signing_public_key();
        environment_ = "TAVLO_REGISTRATION_URL=" + server.base_url() + " TAVLO_CA_FILE=" +
                       tls_fixture_path("ca.pem") + " TAVLO_SIGNING_KEY=" + hex_encode(key.data(), key.size()) +
                       " TAVLO_KEY_STORE=file TAVLO_STATISTICS=0 TAVLO_STATS_URL=" + server.base_url() + " ";
    }

    // The lines the driver printed.
    std::vector<std::string> run(const std::string& arguments)
    {
        // Each process gets its own --dir, and stderr is discarded so only the driver's stdout is
        // split into lines.
        const std::string command =
            environment_ + TAVLO_CORE_CLI + std::string(" --dir ") + dir_.str() + " " + arguments + " 2>/dev/null";
        FILE* pipe = ::popen(command.c_str(), "r");
        if (!pipe) return {};
        std::string output;
        char buffer[512];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
        const int status = ::pclose(pipe);
        EXPECT_EQ(status, 0) << command;
        std::vector<std::string> lines;
        std::istringstream stream(output);
        for (std::string line; std::getline(stream, line);) lines.push_back(line);
        return lines;
    }

private:
    temp_dir dir_;
    std::string environment_;
};

TEST(two_processes, one_user_verifies_and_the_other_finds_them)
{
    registration_test_server server;
    user_process ann(server);
    user_process ben(server);

    EXPECT_THAT(ann.run("create-user default_user"), testing::ElementsAre("result 0"));
    const auto ann_key = ann.run("public-key default_user");
    ASSERT_EQ(ann_key.size(), 1u);
    EXPECT_THAT(ann.run("sign-up 'email:Ann@Example.com'"), testing::ElementsAre("result 0"));
    const std::string code = server.code_for("email:ann@example.com");
    ASSERT_FALSE(code.empty());
    EXPECT_THAT(ann.run("verify 'email:ann@example.com' " + code), testing::ElementsAre("result 0"));
    EXPECT_THAT(ann.run("identities default_user"), testing::ElementsAre("email:ann@example.com"));

    EXPECT_THAT(ben.run("create-user default_user"), testing::ElementsAre("result 0"));
    // The driver prints the result line, then one line per identity, with an empty line for an
    // identity nobody registered.
    EXPECT_THAT(ben.run("find 'email:ANN@example.com' 'email:nobody@example.com'"),
                testing::ElementsAre("result 0", ann_key[0], ""));
    // The second user's own settings know nothing of the first.
    EXPECT_NE(ben.run("public-key default_user"), ann_key);
    EXPECT_TRUE(ben.run("identities default_user").empty());
}

}  // namespace
