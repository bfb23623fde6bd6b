#include "web/upload.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <unordered_map>

#include "app/event_log.h"
#include "app/values.h"
#include "http/router.h"
#include "platform/directory.h"
#include "platform/files.h"
#include "platform/temp_files.h"
#include "store/md5.h"
#include "store/paths.h"
#include "store/placement.h"
#include "store/replace.h"
#include "web/pages.h"

namespace web {

namespace {

// One lock per destination path in use; entries live while someone holds or
// waits for them.
struct destination_lock {
    std::mutex held;
    int users = 0;
};

std::mutex destinations_guard;
std::unordered_map<std::string, destination_lock> destinations;

struct hold_destination {
    explicit hold_destination(const std::string& path) : key(path) {
        {
            const std::lock_guard<std::mutex> guard(destinations_guard);
            entry = &destinations[key];
            ++entry->users;
        }
        entry->held.lock();
    }
    ~hold_destination() {
        entry->held.unlock();
        const std::lock_guard<std::mutex> guard(destinations_guard);
        if (--entry->users == 0) destinations.erase(key);
    }
    hold_destination(const hold_destination&) = delete;
    hold_destination& operator=(const hold_destination&) = delete;

    std::string key;
    destination_lock* entry = nullptr;
};

// Store steps running now, and whether new ones may start: a stop lets the
// running ones finish and starts no other.
std::mutex steps_guard;
std::condition_variable steps_changed;
int running_steps = 0;
bool steps_stopped = false;
// Set when the system ends the process before the running steps are done: they stop reading
// their files back.
std::atomic<bool> steps_cut{false};
// How long the steps cut short may take to log their lines: one block of a read-back each.
constexpr std::chrono::milliseconds cut_steps_grace{500};

struct store_step {
    store_step() {
        const std::lock_guard<std::mutex> guard(steps_guard);
        // No ordinary failure: the request ends without a result line.
        if (steps_stopped) throw std::runtime_error("upload: the server is stopping");
        ++running_steps;
    }
    ~store_step() {
        const std::lock_guard<std::mutex> guard(steps_guard);
        --running_steps;
        steps_changed.notify_all();
    }
    store_step(const store_step&) = delete;
    store_step& operator=(const store_step&) = delete;
};

// Makes the part the file at `dest_path` in `subfolder`, replacing any
// earlier one in one step, and returns the digest of the stored copy. A part
// staged in a spool file of its own is given the name itself where the file
// system allows; anything else is written into a new file first. A name this
// system would misread is refused (check_single_name), never altered.
std::string store_part(const http::form_part& part, const std::string& stored_name,
                       const std::string& subfolder, const std::string& dest_path) {
    store::check_single_name(stored_name, dest_path);
    const hold_destination hold(dest_path);
    store::check_replaceable(dest_path);
    if (!(part.spool && part.spool_alone && store::link_into_place(*part.spool, dest_path))) {
        platform::temp_file file = store::open_new_file(subfolder, dest_path);
        try {
            http::write_part_content(part, file.file, dest_path);
        } catch (const std::system_error& e) {
            throw platform::path_error("write", dest_path, e.code());
        }
        store::place_new_file(file, dest_path);
    }
    // Read back by its name, under the destination's lock, so the digest is
    // that of this request's file.
    try {
        return store::compute_md5(dest_path, &steps_cut);
    } catch (const std::runtime_error&) {
        if (!steps_cut.load()) throw;
        throw std::runtime_error(
            "Stored, but not read back for its MD5: the system is ending the process: '" +
            dest_path + "'");
    }
}

std::string result_line(std::string_view outcome, const http::form_part& part,
                        const std::string& dest_path, const std::string& client_ip,
                        std::string_view middle, std::string_view detail) {
    std::string line;
    line.reserve(64 + part.filename->size() + dest_path.size() + detail.size());
    line += outcome;
    line += *part.filename;
    line += " \u2192 ";
    line += dest_path;
    line += " (from ";
    line += client_ip;
    line += middle;
    line += detail;
    line += ')';
    return line;
}

}  // namespace

http::response upload(const http::request& req, std::vector<http::form_part>& parts) {
    const std::string client_ip = req.client_ip;
    bool any_files = false;
    for (const auto& part : parts) {
        if (part.name != "files") continue;
        any_files = true;
        if (!part.filename) {
            return http::text_response(
                422, http::with_origin("The \"files\" part is a plain field, not a file: it has "
                                       "no filename.\nSend a file with its @: curl -F "
                                       "files=@FILE {origin}/upload",
                                       req));
        }
    }
    if (!any_files) {
        return http::text_response(
            422,
            http::with_origin(
                "The form holds no part named \"files\".\nUse: " + std::string(upload_usage), req));
    }

    std::vector<std::string> report_lines;
    for (auto& part : parts) {
        if (part.name != "files" || part.filename->empty()) continue;
        const auto stored_name = store::stored_name_of(*part.filename);
        if (!stored_name) continue;
        const store_step step;
        const std::string ext = store::extension_folder_name(*stored_name);
        const std::string subfolder = store::join_path(app::TARGET_DIR, ext);
        // A folder name this system would misread can't be made: the request ends with 500.
        store::check_single_name(ext, subfolder);
        platform::create_directories(subfolder);
        const std::string dest_path = store::join_path(subfolder, *stored_name);
        try {
            const std::string md5_hash = store_part(part, *stored_name, subfolder, dest_path);
            std::string msg =
                result_line("SUCCESS: ", part, dest_path, client_ip, ", MD5=", md5_hash);
            app::log_event(app::level::info, msg);
            report_lines.push_back(std::move(msg));
        } catch (const std::exception& e) {
            std::string msg = result_line("FAIL: ", part, dest_path, client_ip, ") (",
                                          store::describe_failure(e));
            app::log_event(app::level::error, msg);
            report_lines.push_back(std::move(msg));
        }
        // The staged content is not needed again; release it at once.
        http::release_content(part);
    }
    return http::html_response(render_list_page("Upload Report", report_lines));
}

void finish_store_steps(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> guard(steps_guard);
    steps_stopped = true;
    const auto done = [] { return running_steps == 0; };
    if (limit == std::chrono::milliseconds::max()) {
        steps_changed.wait(guard, done);
        return;
    }
    if (steps_changed.wait_for(guard, limit, done)) return;
    // A step reading its file back stops before its next block and logs its line; one still
    // writing its content has stored nothing yet, and its temporary file goes with the process.
    steps_cut.store(true);
    steps_changed.wait_for(guard, cut_steps_grace, done);
}

}  // namespace web
