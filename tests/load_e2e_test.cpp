// Many clients at once against the real binary: every stored file holds the
// bytes its client sent, a name shared between clients ends up with one
// client's content whole, every result line carries the digest of what its
// request sent, and the event log holds each line whole, one per result.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include "tests/e2e_support.h"

namespace {

namespace fs = std::filesystem;

constexpr int client_count = 64;
constexpr int uploads_per_client = 20;
constexpr std::size_t mib = 1 << 20;

// Names that several clients write to; each lands in a different folder.
const std::vector<std::pair<std::string, std::string>> shared_names = {
    {"shared.bin", "bin/shared.bin"},
    {"Shared Notes.TXT", "txt/Shared Notes.TXT"},
    {"SHARED", "noext/SHARED"},
};

struct sent_file {
    std::string name;
    std::string stored_at;  // relative to the store
    std::string md5;
};

struct request_outcome {
    long status = 0;
    std::vector<sent_file> files;
    std::vector<std::string> lines;  // the result lines of the answer
    std::string body;
};

// Content sizes: mostly small, some around the 1 MiB in-memory limit of a
// part, a few large ones up to 8 MiB.
std::size_t pick_size(std::mt19937_64& random) {
    static const std::size_t edges[] = {0, 1, mib - 1, mib, mib + 1, 8 * mib};
    const auto roll = random() % 1000;
    if (roll < 500) return random() % 4096;
    if (roll < 800) return 4096 + random() % (124 * 1024);
    if (roll < 930) return 128 * 1024 + random() % (mib + mib / 2);
    if (roll < 990) return edges[random() % std::size(edges)];
    return 2 * mib + random() % (6 * mib + 1);
}

std::string random_bytes(std::mt19937_64& random, std::size_t size) {
    std::string out(size, '\0');
    for (std::size_t at = 0; at < size; at += 8) {
        const std::uint64_t word = random();
        for (std::size_t b = 0; b < 8 && at + b < size; ++b) {
            out[at + b] = static_cast<char>(static_cast<unsigned char>(word >> (8 * b)));
        }
    }
    return out;
}

std::string success_line(const sent_file& f) {
    return "SUCCESS: " + f.name + " \u2192 " + e2e::shown_path("drop/" + f.stored_at) +
           " (from 127.0.0.1, MD5=" + f.md5 + ")";
}

// One client: 20 requests of one to three files each, some to shared names.
std::vector<request_outcome> run_client(int port, int client) {
    std::vector<request_outcome> outcomes;
    for (int u = 0; u < uploads_per_client; ++u) {
        std::mt19937_64 random(static_cast<std::uint64_t>(client) * 7919u +
                               static_cast<std::uint64_t>(u));
        const int file_count = random() % 4 == 0 ? 1 + static_cast<int>(random() % 3) : 1;
        request_outcome outcome;
        std::vector<e2e::upload_file> parts;
        for (int f = 0; f < file_count; ++f) {
            std::size_t size = pick_size(random);
            // Exactly one 8 MiB file from each of the first clients.
            if (client < 6 && u == 7 && f == 0) size = 8 * mib;
            sent_file sent;
            if (random() % 6 == 0) {
                const auto& shared = shared_names[random() % shared_names.size()];
                sent.name = shared.first;
                sent.stored_at = shared.second;
            } else {
                static const char* const extensions[] = {".bin", ".txt", ".PNG", "", ".tar.gz"};
                const std::string ext = extensions[random() % std::size(extensions)];
                sent.name = "c" + std::to_string(client) + " u" + std::to_string(u) + "-" +
                            std::to_string(f) + ext;
                std::string folder = ext.empty() ? "noext" : ext.substr(ext.rfind('.') + 1);
                std::transform(folder.begin(), folder.end(), folder.begin(),
                               [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
                sent.stored_at = folder + "/" + sent.name;
            }
            std::string content = random_bytes(random, size);
            sent.md5 = e2e::md5_hex(content);
            parts.push_back({sent.name, std::move(content)});
            outcome.files.push_back(std::move(sent));
        }
        const e2e::reply r = e2e::upload(port, parts);
        outcome.status = r.status;
        outcome.lines = e2e::list_items(r.body);
        if (r.status != 200) outcome.body = r.body.substr(0, 500);
        outcomes.push_back(std::move(outcome));
    }
    return outcomes;
}

TEST(Load, ManyClientsUploadingAtOnceKeepEveryFileAndLineWhole) {
    curl_global_init(CURL_GLOBAL_ALL);
    auto server = e2e::start_server(e2e::test_config("drop", "events.log"));
    std::vector<std::vector<request_outcome>> results(client_count);
    {
        std::vector<std::thread> clients;
        for (int c = 0; c < client_count; ++c) {
            clients.emplace_back(
                [&, c] { results[static_cast<std::size_t>(c)] = run_client(server->port, c); });
        }
        for (auto& t : clients) t.join();
    }

    // Each answer lists one SUCCESS line per file, in body order, with the
    // digest of the bytes that request sent.
    std::map<std::string, std::string> unique_md5;            // stored_at -> digest
    std::map<std::string, std::set<std::string>> shared_md5;  // stored_at -> digests sent
    std::multiset<std::string> all_lines;
    for (std::size_t c = 0; c < results.size(); ++c) {
        for (std::size_t u = 0; u < results[c].size(); ++u) {
            const auto& o = results[c][u];
            SCOPED_TRACE("client " + std::to_string(c) + " upload " + std::to_string(u));
            EXPECT_EQ(o.status, 200) << o.body;
            std::vector<std::string> expected;
            for (const auto& f : o.files) {
                expected.push_back(success_line(f));
                const bool shared =
                    std::any_of(shared_names.begin(), shared_names.end(),
                                [&](const auto& s) { return s.second == f.stored_at; });
                if (shared) {
                    shared_md5[f.stored_at].insert(f.md5);
                } else {
                    unique_md5[f.stored_at] = f.md5;
                }
            }
            EXPECT_EQ(o.lines, expected);
            all_lines.insert(o.lines.begin(), o.lines.end());
        }
    }

    // The store: unique names hold their client's bytes; a shared name holds
    // one client's content whole, never a mix.
    const std::string root = server->dir + "/drop/";
    for (const auto& [rel, md5] : unique_md5) {
        SCOPED_TRACE(rel);
        EXPECT_EQ(e2e::md5_hex(e2e::read_file(root + rel)), md5);
    }
    ASSERT_FALSE(shared_md5.empty());
    for (const auto& [rel, md5s] : shared_md5) {
        SCOPED_TRACE(rel);
        const std::string stored = e2e::md5_hex(e2e::read_file(root + rel));
        EXPECT_EQ(md5s.count(stored), 1u)
            << "content of " << rel << " is none of the " << md5s.size() << " contents sent to it";
    }

    // The log: a start line, then exactly the result lines, each line whole.
    const std::string log = e2e::read_log(server->dir + "/events.log");
    static const std::regex whole_line(
        R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} \[(INFO|ERROR)\] ((SUCCESS|FAIL): .*))");
    std::multiset<std::string> logged;
    std::size_t line_count = 0;
    std::size_t start = 0;
    for (std::size_t end; (end = log.find('\n', start)) != std::string::npos;
         start = end + 1, ++line_count) {
        const std::string line = log.substr(start, end - start);
        if (line_count == 0) {
            EXPECT_NE(line.find("[INFO] Server starting. Target directory: drop, Port: 0"),
                      std::string::npos)
                << line;
            continue;
        }
        std::smatch m;
        if (!std::regex_match(line, m, whole_line)) {
            ADD_FAILURE() << "log line " << line_count + 1
                          << " is not whole: " << line.substr(0, 300);
            continue;
        }
        EXPECT_EQ(m[1], "INFO") << line;
        logged.insert(m[2]);
    }
    EXPECT_EQ(start, log.size()) << "the log ends inside a line";
    EXPECT_EQ(line_count - 1, all_lines.size());
    // The answers' lines as the log writes them (in the ANSI code page on Windows).
    std::multiset<std::string> expected;
    for (const auto& line : all_lines) expected.insert(e2e::as_logged(line));
    EXPECT_TRUE(logged == expected) << "the logged lines differ from the lines of the answers";
    EXPECT_EQ(e2e::request(server->port, "GET", "/").status, 200);
}

}  // namespace
