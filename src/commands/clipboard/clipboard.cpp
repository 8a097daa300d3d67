/*
 * Answers three commands: put text on the system clipboard, read text from it, and save a base64
 * image as a new file in a temporary folder. The two text commands fetch the clipboard from the
 * app on each call and word their errors so that a clipboard that cannot be reached differs from
 * an operation that failed. The image command works in a fixed order: split the input into
 * extension and base64 text, check and decode it, make sure of the folder, then create, write and
 * close the file. A static object at the end ties the command names to their functions.
 */
#include "commands/clipboard/clipboard.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "shell/invoke.hpp"
#include "shell/system_clipboard.hpp"
#include "support/crypto.hpp"
#include "support/files.hpp"
#include "support/log.hpp"

namespace varnel::commands::clipboard {

static constexpr std::string_view kLogTarget = "varnel::commands::clipboard::clipboard";

namespace fs = std::filesystem;

namespace {

// Progress lines of the image command go to standard output as plain lines, whole each.
void out_line(const std::string& line) {
    // One mutex for the whole process, so lines from image commands running at the same time do
    // not mix.
    static std::mutex mu;
    std::lock_guard g(mu);
    std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    // Standard output is usually buffered in blocks when it is a pipe or a file; the flush lets a
    // line be seen before the step it announces can fail.
    std::fflush(stdout);
}

// At most `n` characters of UTF-8 text, never splitting a character.
std::string_view first_chars(std::string_view s, std::size_t n) {
    // Each round steps over one leading byte and then its continuation bytes (10xxxxxx). For "aéb"
    // and n = 2, `i` goes to 1, then to 3, and the result is "aé". Shorter text is returned whole.
    std::size_t i = 0, count = 0;
    while (i < s.size() && count < n) {
        ++i;
        while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
        ++count;
    }
    return s.substr(0, i);
}

// The standard alphabet only: '-' and '_' of the URL-safe variant are refused, and '=' is left to
// base64_fault, which treats padding separately.
bool is_b64_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// "clipboard_image_20250203_090507_042"
std::string timestamp_name() {
    using namespace std::chrono;
    // The seconds and the milliseconds come from this one reading; two readings could fall on
    // either side of a second and give a name that is off by one. 1738573507042 ms since the epoch
    // gives 20250203_090507 and 042.
    auto now = system_clock::now();
    auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::time_t t = system_clock::to_time_t(now);
    // Filled by gmtime_r, which uses no shared buffer, so calls on several threads do not disturb
    // each other. The name is in UTC.
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
    return fmt::format("clipboard_image_{}_{:03}", buf, ms);
}

// The image folder lives in a temporary folder that other users may share: it must be a real
// folder of ours, never a link or someone else's folder.
void ensure_images_dir(const fs::path& dir) {
    std::error_code ec;
    struct stat st {};
    // lstat looks at the entry itself. With stat, a link to a folder would pass as a folder and
    // the link check below could not work.
    if (::lstat(dir.c_str(), &st) != 0) {
        if (errno != ENOENT) throw varnel::Error(support::files::os_error(errno));
        if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
        if (ec) throw varnel::Error(support::files::os_error(ec));
        // Mode 0700 keeps other users out. EEXIST is accepted because another call may have made
        // the folder since the first lstat; the second lstat then reads what is really there, and
        // the checks below judge it.
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw varnel::Error(support::files::os_error(errno));
        if (::lstat(dir.c_str(), &st) != 0) throw varnel::Error(support::files::os_error(errno));
    }
    if (S_ISLNK(st.st_mode)) throw varnel::Error(dir.string() + " is a symbolic link");
    if (!S_ISDIR(st.st_mode)) throw varnel::Error(support::files::os_error(EEXIST));
    // Compared with the effective user, the one that new files of this process belong to.
    if (st.st_uid != ::geteuid()) throw varnel::Error(dir.string() + " belongs to another user");
}

// Create a new file for the image; two images saved in the same millisecond get "_1", "_2", ...
// after the timestamp instead of replacing each other. Each path is announced before it is tried,
// so a failure to create the file follows the line naming it.
int create_image_file(const fs::path& dir, const std::string& stem, const std::string& ext, fs::path& path) {
    for (int n = 0;; ++n) {
        path = dir / (n == 0 ? stem + "." + ext : fmt::format("{}_{}.{}", stem, n, ext));
        out_line("Saving image to: " + path.string());
        // O_EXCL makes the test for an existing name and the creation one step, so two calls
        // cannot get the same file, and a link already at that name counts as taken. The mode lets
        // only the owner read the image, and O_CLOEXEC keeps the descriptor out of programs
        // started later.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) return fd;
        // Only a taken name leads to the next number; any other error, such as a full disk, would
        // come back for each name and ends the loop at once.
        if (errno != EEXIST || n >= 10000) throw varnel::Error(support::files::os_error(errno));
    }
}

// write may take less than it was given, so the rest is offered again: if 4096 of 10000 bytes are
// taken, 5904 remain. An interrupted call has written nothing and is simply repeated.
void write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw varnel::Error(support::files::os_error(errno));
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

// The type in a data URL wins over `format`, which counts only for bare base64 text.
ImageInput split_image_input(std::string_view data, const std::optional<std::string>& format) {
    constexpr std::string_view kDataUrl = "data:image/";
    if (data.starts_with(kDataUrl)) {
        // The first comma ends the header, as base64 has none. In "data:image/png;base64,iVBO" it
        // is at 21, so `media` is the 10 characters "png;base64" from offset 11 and the content
        // starts at 22.
        auto comma = data.find(',');
        if (comma == std::string_view::npos) throw varnel::Error("Invalid data URL format: missing comma separator");
        std::string_view media = data.substr(kDataUrl.size(), comma - kDataUrl.size());
        // Stays "png" for a type not listed below, such as svg+xml.
        std::string ext = "png";
        if (media.find("png") != std::string_view::npos)
            ext = "png";
        else if (media.find("jpeg") != std::string_view::npos || media.find("jpg") != std::string_view::npos)
            ext = "jpg";
        else if (media.find("gif") != std::string_view::npos)
            ext = "gif";
        else if (media.find("webp") != std::string_view::npos)
            ext = "webp";
        return {ext, data.substr(comma + 1)};
    }
    // The format becomes part of a file name, so only ASCII letters and digits are let through;
    // "../x" would otherwise change the path. An empty or refused format gives "png".
    bool plain = format && !format->empty();
    if (plain)
        for (char c : *format)
            if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) plain = false;
    return {plain ? *format : std::string("png"), data};
}

// Names the first fault found, or returns nullopt when the text decodes. The cheap checks come
// first because they can give an offset; the decoder is asked last.
std::optional<std::string> base64_fault(std::string_view text) {
    std::size_t pad = text.find('=');
    std::string_view body = text.substr(0, pad);
    for (std::size_t i = 0; i < body.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(body[i]);
        if (is_b64_char(static_cast<char>(c))) continue;
        // Visible ASCII is quoted as it is. Spaces, control characters and bytes of non-ASCII text
        // are shown in hex, which keeps the message readable: a line break after 76 characters
        // gives "invalid byte 0x0A at offset 76".
        if (c >= 0x21 && c < 0x7F) return fmt::format("invalid character '{}' at offset {}", static_cast<char>(c), i);
        return fmt::format("invalid byte 0x{:02X} at offset {}", c, i);
    }
    if (pad != std::string_view::npos) {
        std::string_view tail = text.substr(pad);
        for (std::size_t i = 0; i < tail.size(); ++i)
            if (tail[i] != '=') return fmt::format("invalid padding: data after '=' at offset {}", pad + i);
        // "QQ==" passes, with two '=' and length 4; "QQ=" has length 3 and is reported at offset
        // 2.
        if (tail.size() > 2 || text.size() % 4 != 0) return fmt::format("invalid padding at offset {}", pad);
    }
    // Only text without any '=' can still fail here, such as "QUI", which needs one more
    // character.
    if (text.size() % 4 != 0)
        return fmt::format("invalid length {}: the '=' padding is missing or incomplete", text.size());
    // Finds what characters and length do not show: in "QR==" the last four bits of 'R' belong to
    // no byte and are not zero.
    if (!support::crypto::base64_decode(text)) return std::string("invalid trailing bits before the padding");
    return std::nullopt;
}

fs::path temp_base_dir() {
    fs::path base;
    const char* temp = std::getenv("TEMP");
    const char* tmp = std::getenv("TMP");
    // An empty value names no folder: treat it as unset.
    if (temp && *temp && support::files::is_valid_utf8(temp))
        base = temp;
    else if (tmp && *tmp)
        base = tmp;
    else {
        std::error_code ec;
        base = fs::temp_directory_path(ec);
        if (ec) base = "/tmp";
    }
    std::error_code ec;
    // canonical fails for a folder that does not exist; the path is then used as given, and
    // ensure_images_dir creates the missing parents.
    fs::path canon = fs::canonical(base, ec);
    return ec ? base : canon;
}

namespace {

ojson write_to_clipboard(shell::Call& call) {
    auto text = call.arg<std::string>("text");
    // Logs the size in bytes, not the text, which may be private.
    LOG_INFO("Writing to clipboard, text length: {}", text.size());
    auto cb = call.app().try_state<shell::SystemClipboard>();
    if (!cb) throw varnel::Error("Failed to access clipboard: no system clipboard without a desktop display");
    // ClipboardUnavailable is caught ahead of the general handler so that it keeps its own "Failed
    // to access" wording.
    try {
        cb->set_text(text);
    } catch (const shell::ClipboardUnavailable& e) {
        throw varnel::Error(std::string("Failed to access clipboard: ") + e.what());
    } catch (const std::exception& e) {
        throw varnel::Error(std::string("Failed to write to clipboard: ") + e.what());
    }
    LOG_INFO("Successfully wrote to clipboard");
    return nullptr;
}

ojson read_from_clipboard(shell::Call& call) {
    auto cb = call.app().try_state<shell::SystemClipboard>();
    if (!cb) throw varnel::Error("Failed to access clipboard: no system clipboard without a desktop display");
    std::optional<std::string> text;
    try {
        text = cb->text();
    } catch (const shell::ClipboardUnavailable& e) {
        throw varnel::Error(std::string("Failed to access clipboard: ") + e.what());
    } catch (const std::exception& e) {
        throw varnel::Error(std::string("Failed to read from clipboard: ") + e.what());
    }
    // No text at all is an error, but an empty string is a valid answer.
    if (!text) throw varnel::Error("Failed to read from clipboard: the clipboard contains no text");
    return *text;
}

// Decoding is finished before the folder or the file is touched, so bad input leaves nothing on
// disk.
ojson save_clipboard_image(shell::Call& call) {
    auto data = call.arg<std::string>("base64Data");
    auto format = call.opt<std::string>("format");

    out_line(fmt::format("Received base64_data length: {}", data.size()));
    out_line(fmt::format("Base64 data preview: {}", first_chars(data, 100)));

    ImageInput input = split_image_input(data, format);
    out_line("Detected extension: " + input.extension);
    out_line(fmt::format("Base64 content length: {}", input.content.size()));

    // Must stay ahead of the next line, which uses the decoder's result without testing it: a
    // nullopt here means that the same text has just been decoded.
    if (auto fault = base64_fault(input.content)) throw varnel::Error("Failed to decode base64: " + *fault);
    std::string bytes = *support::crypto::base64_decode(input.content);
    out_line(fmt::format("Decoded image data size: {} bytes", bytes.size()));

    fs::path dir = temp_base_dir() / kImagesFolder;
    try {
        ensure_images_dir(dir);
    } catch (const std::exception& e) {
        throw varnel::Error(std::string("Failed to create images directory: ") + e.what());
    }

    fs::path path;
    try {
        int fd = create_image_file(dir, timestamp_name(), input.extension, path);
        // A failed write closes the descriptor and removes the partial file. The removal takes an
        // error_code so that it cannot throw and replace the write error, which is the one to
        // report.
        try {
            write_all(fd, bytes);
        } catch (...) {
            ::close(fd);
            std::error_code ec;
            fs::remove(path, ec);
            throw;
        }
        // Some file systems report a write error only at close. The call stands outside the inner
        // try, so the descriptor is not closed twice.
        if (::close(fd) != 0) throw varnel::Error(support::files::os_error(errno));
    } catch (const std::exception& e) {
        throw varnel::Error(std::string("Failed to write image file: ") + e.what());
    }

    std::error_code ec;
    if (!fs::exists(path, ec))
        return support::json::write(SavedImageResult{false, std::nullopt, "File was not saved successfully"});
    // The size is used only in the progress line; when it cannot be read, 0 is printed and the
    // image still counts as saved.
    auto size = fs::file_size(path, ec);
    if (ec) size = 0;
    out_line(fmt::format("Image saved successfully! File size: {} bytes", size));
    // A path may hold any bytes, while the JSON answer needs valid UTF-8.
    std::string text = support::files::lossy_utf8(path.string());
    if (text.starts_with("\\\\?\\")) text.erase(0, 4);
    out_line("Final cleaned path: " + text);
    return support::json::write(SavedImageResult{true, text, std::nullopt});
}

}  // namespace

static const shell::Register kRegister{{
    {"write_to_clipboard", write_to_clipboard},
    {"read_from_clipboard", read_from_clipboard},
    {"save_clipboard_image", save_clipboard_image},
}};

}  // namespace varnel::commands::clipboard
