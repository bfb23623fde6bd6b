// A stop (SIGTERM; Ctrl+C for the Windows build) while uploads are being received and stored,
// against the real binary: the server exits 0, and afterwards every file in the store is whole and
// has its SUCCESS line, and every SUCCESS line has its file.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <thread>

#include "tests/e2e_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::size_t mib = 1 << 20;

// `text` as a regular expression that matches it literally.
std::string quoted(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
    return out;
}

TEST(Stop, AStopDuringStoreStepsLeavesEveryStoredFileWholeAndReported) {
    auto server = e2e::start_server(e2e::test_config("drop"));
    constexpr int clients = 4;
    constexpr int files_per_client = 3;
    std::map<std::string, std::string> sent;  // stored name -> content
    std::vector<std::vector<e2e::upload_file>> requests(clients);
    for (int c = 0; c < clients; ++c) {
        for (int f = 0; f < files_per_client; ++f) {
            const std::string name = "c" + std::to_string(c) + "-" + std::to_string(f) + ".bin";
            std::string content(16 * mib, static_cast<char>('a' + c * files_per_client + f));
            content.replace(0, name.size(), name);
            sent[name] = content;
            requests[static_cast<std::size_t>(c)].push_back({name, content});
        }
    }
    // Replacements too: an earlier copy of each name is already stored.
    for (const auto& [name, content] : sent) {
        ASSERT_EQ(e2e::upload(server->port, {{name, "earlier " + name}}).status, 200);
    }
    const std::string log_path = server->dir + "/events.log";
    const auto lines_logged = [&] {
        const std::string log = e2e::read_log(log_path);
        return static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n'));
    };
    const std::size_t before = lines_logged();

    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back(
            [&, c] { e2e::upload(server->port, requests[static_cast<std::size_t>(c)]); });
    }
    // Stop once the first of these files is stored: others are then being
    // received or stored.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (lines_logged() == before && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(2ms);
    }
    ASSERT_GT(lines_logged(), before);
    EXPECT_EQ(server->stop(SIGTERM), 0);
    for (auto& t : threads) t.join();

    // What the log says each file holds, by name: earlier copies first, so
    // that the last line for a name wins.
    std::map<std::string, std::string> logged_md5;
    const std::string log = e2e::read_log(log_path);
    const std::regex line(R"(\[(INFO|ERROR)\] (SUCCESS|FAIL): ([^ ]+) )" +
                          quoted(e2e::as_logged("\u2192 " + e2e::shown_path("drop/bin/"))) +
                          R"(\3 \(from 127\.0\.0\.1, MD5=([0-9a-f]{32})\))");
    std::size_t lines = 0;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator();
         ++it, ++lines) {
        EXPECT_EQ((*it)[2].str(), "SUCCESS") << it->str();
        logged_md5[(*it)[3].str()] = (*it)[4].str();
    }
    EXPECT_EQ(lines + 1, lines_logged()) << "every line after the start line is a result\n" << log;

    std::size_t replaced = 0;
    for (const auto& [name, content] : sent) {
        SCOPED_TRACE(name);
        const std::string stored = e2e::read_file(server->dir + "/drop/bin/" + name);
        const bool is_new = stored == content;
        EXPECT_TRUE(is_new || stored == "earlier " + name) << "torn: " << stored.size() << " bytes";
        EXPECT_EQ(logged_md5[name], e2e::md5_hex(stored)) << "the last line names what is stored";
        replaced += is_new ? 1 : 0;
    }
    EXPECT_GE(replaced, 1u);
    // Nothing else in the folder: no temporary name left behind.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(server->dir + "/drop/bin"))
        ++entries;
    EXPECT_EQ(entries, sent.size());
    // The bodies the stop refused are no error to report.
    EXPECT_EQ(server->err().find("internal error"), std::string::npos) << server->err();
}

}  // namespace
