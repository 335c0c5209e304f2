#include "StandInSupport.h"

#include "KeyValueLines.h"

#include <Poco/Checksum.h>

#include <boost/filesystem/operations.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace fs = boost::filesystem;

namespace Vandrel::SystemTools {

namespace {

// Reads the /proc/self/exe link, which Linux provides; any error gives an empty string, and
// ReadToolSettings then returns no settings.
std::string OwnFolder()
{
    boost::system::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : self.parent_path().string();
}

// Low byte first: 0x0314 is written as 0x14 then 0x03.
void Put16(std::string& out, unsigned value)
{
    out += static_cast<char>(value & 0xFF);
    out += static_cast<char>((value >> 8) & 0xFF);
}

// The low 16 bits go first, so all four bytes come out little-endian.
void Put32(std::string& out, std::uint32_t value)
{
    Put16(out, value & 0xFFFF);
    Put16(out, value >> 16);
}

std::uint32_t Crc32(const std::string& data)
{
    Poco::Checksum checksum(Poco::Checksum::TYPE_CRC32);
    checksum.update(data.data(), static_cast<unsigned>(data.size()));
    return checksum.checksum();
}

std::string ErrnoText(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

}  // namespace

// For name "tool" reads "tool.conf" from the program's folder. An unknown folder, a missing file,
// a link (refused by O_NOFOLLOW) or an untrusted file all give an empty map rather than an error.
std::map<std::string, std::string> ReadToolSettings(const std::string& name)
{
    std::map<std::string, std::string> settings;
    const std::string folder = OwnFolder();
    if (folder.empty())
        return settings;
    const std::string path = folder + "/" + name + ".conf";
    // O_NONBLOCK keeps the open from waiting on a FIFO, which fstat then rejects as not regular.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return settings;
    struct stat info;
    // Trusted only when regular, owned by root or the effective user, and not writable by group or
    // others; an untrusted file is never read.
    const bool trusted = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
                         (info.st_uid == 0 || info.st_uid == geteuid()) && (info.st_mode & 022) == 0;
    std::string text;
    char buffer[4096];
    // Stops at end of file, on a read error, or once 65536 bytes are held; the check runs before
    // each read, so up to 65536 + 4095 bytes can be kept.
    for (ssize_t n; trusted && (n = read(fd, buffer, sizeof buffer)) > 0 && text.size() < 65536;)
        text.append(buffer, static_cast<std::size_t>(n));
    close(fd);
    // Lines that are no pair are passed over; a repeated key keeps its last value.
    const auto store = [&settings](const std::string& key, const std::string& value) {
        settings[key] = value;
        return true;
    };
    std::string ignored;
    KeyValueLines::Parse(text, KeyValueLines::BadLines::kSkip, KeyValueLines::CarriageReturns::kKeep, store, ignored);
    return settings;
}

// For "/tmp/a/b" with only /tmp present: /tmp is checked to be a folder, /tmp/a is made with mode
// 0700, then /tmp/a/b is made with `mode` less the umask. Ancestors are checked with lstat, so a
// link in their place is refused; an ancestor that appears in between (EEXIST) is accepted, but
// the last folder must not exist yet.
bool CreateFreshFolder(const std::string& path, unsigned mode, std::string& error)
{
    const fs::path target(path);
    if (!target.is_absolute()) {
        error = path + " is not an absolute path";
        return false;
    }
    fs::path current = "/";
    for (const fs::path& part : target.parent_path().relative_path()) {
        current /= part;
        struct stat info;
        if (lstat(current.c_str(), &info) == 0) {
            if (!S_ISDIR(info.st_mode)) {
                error = current.string() + " is not a folder";
                return false;
            }
        } else if (mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) {
            error = ErrnoText("cannot create " + current.string());
            return false;
        }
    }
    if (mkdir(target.c_str(), mode) != 0) {
        error = ErrnoText("cannot create " + path);
        return false;
    }
    return true;
}

void StoredZipWriter::AddFile(const std::string& name, const std::string& content, unsigned mode)
{
    // Only the type and permission bits are kept; both names are the same for every entry except
    // those from AddMismatchedFile.
    mEntries.push_back({name, name, content, S_IFREG | (mode & 07777)});
}

void StoredZipWriter::AddDirectory(const std::string& name, unsigned mode)
{
    mEntries.push_back({name, name, "", S_IFDIR | (mode & 07777)});
}

void StoredZipWriter::AddSymlink(const std::string& name, const std::string& target)
{
    // The link target is stored as the entry's content, and the S_IFLNK mode marks the entry as a
    // link.
    mEntries.push_back({name, name, target, S_IFLNK | 0777});
}

void StoredZipWriter::AddMismatchedFile(const std::string& localName, const std::string& centralName,
                                        const std::string& content)
{
    // The local header carries `localName` while the central directory carries `centralName`, so
    // the two copies of the name disagree.
    mEntries.push_back({localName, centralName, content, S_IFREG | 0644});
}

// Each entry's offset is taken before its local header is written; its central record is built
// alongside in a separate buffer, appended after all entries, and followed by the end record with
// count, central size and central offset. No zip64 records are written, so sizes and offsets are
// 32-bit and counts 16-bit.
std::string StoredZipWriter::Bytes() const
{
    std::string out;
    std::string central;
    // Year minus 1980 from bit 9 up, month in bits 5 to 8, day below: (0, 1, 1) gives 33; a fixed
    // date keeps the bytes the same each time.
    const unsigned kDosDate = (0 << 9) | (1 << 5) | 1;  // 1980-01-01
    for (const Entry& entry : mEntries) {
        const std::uint32_t offset = static_cast<std::uint32_t>(out.size());
        const std::uint32_t crc = Crc32(entry.content);
        const auto size = static_cast<std::uint32_t>(entry.content.size());
        Put32(out, 0x04034b50);
        Put16(out, 20);  // version needed
        Put16(out, 0);   // flags
        Put16(out, 0);   // stored
        Put16(out, 0);   // time
        Put16(out, kDosDate);
        Put32(out, crc);
        Put32(out, size);
        Put32(out, size);
        Put16(out, static_cast<unsigned>(entry.localName.size()));
        Put16(out, 0);  // extra field
        out += entry.localName;
        out += entry.content;

        Put32(central, 0x02014b50);
        // Host 3 in the high byte tells readers to take the upper 16 bits of the external
        // attributes as a Unix mode.
        Put16(central, (3u << 8) | 20);  // made by Unix
        Put16(central, 20);
        Put16(central, 0);
        Put16(central, 0);
        Put16(central, 0);
        Put16(central, kDosDate);
        Put32(central, crc);
        Put32(central, size);
        Put32(central, size);
        Put16(central, static_cast<unsigned>(entry.centralName.size()));
        Put16(central, 0);  // extra field
        Put16(central, 0);  // comment
        Put16(central, 0);  // disk
        Put16(central, 0);  // internal attributes
        // A folder with mode 0755 is 040755 octal, 0x41ED, so this writes 0x41ED0010; 0x10 is the
        // MS-DOS folder flag.
        Put32(central, (static_cast<std::uint32_t>(entry.mode) << 16) | (S_ISDIR(entry.mode) ? 0x10u : 0u));
        Put32(central, offset);
        central += entry.centralName;
    }
    const auto centralOffset = static_cast<std::uint32_t>(out.size());
    out += central;
    Put32(out, 0x06054b50);
    Put16(out, 0);
    Put16(out, 0);
    Put16(out, static_cast<unsigned>(mEntries.size()));
    Put16(out, static_cast<unsigned>(mEntries.size()));
    Put32(out, static_cast<std::uint32_t>(central.size()));
    Put32(out, centralOffset);
    Put16(out, 0);  // comment
    return out;
}

bool StoredZipWriter::WriteTo(const std::string& path) const
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << Bytes();
    out.close();
    // The state after close also reflects a failed flush, so a failed write or close returns
    // false.
    return static_cast<bool>(out);
}

namespace {

struct Child {
    fs::path path;
    struct stat info;  // of the entry itself (a link is not followed)
};

// The entries of `folder`, in name order so that archives and installs come out the same each time.
bool SortedChildren(const std::string& folder, std::vector<Child>& children, std::string& error)
{
    std::vector<fs::path> paths;
    boost::system::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        paths.push_back(it->path());
    if (ec) {
        error = folder + ": " + ec.message();
        return false;
    }
    std::sort(paths.begin(), paths.end());
    for (const fs::path& path : paths) {
        Child& child = children.emplace_back();
        child.path = path;
        // lstat does not follow links, so a link keeps its own type and AddFolder refuses it.
        if (lstat(path.c_str(), &child.info) != 0) {
            error = ErrnoText(path.string());
            return false;
        }
    }
    return true;
}

}  // namespace

// With prefix "App/", a subfolder "bin" adds "App/bin/" and then its contents under that name.
// Only permission bits 0777 are kept. The first error stops the walk and leaves the entries
// already added in `zip`.
bool AddFolder(StoredZipWriter& zip, const std::string& folder, const std::string& prefix, std::string& error)
{
    std::vector<Child> children;
    if (!SortedChildren(folder, children, error))
        return false;
    for (const auto& [child, info] : children) {
        const std::string name = prefix + child.filename().string();
        if (S_ISDIR(info.st_mode)) {
            zip.AddDirectory(name + "/", info.st_mode & 0777);
            if (!AddFolder(zip, child.string(), name + "/", error))
                return false;
        } else if (S_ISREG(info.st_mode)) {
            std::ifstream in(child.string(), std::ios::binary);
            std::ostringstream content;
            content << in.rdbuf();
            zip.AddFile(name, content.str(), info.st_mode & 0777);
        } else {
            error = child.string() + " is neither a folder nor a regular file";
            return false;
        }
    }
    return true;
}

}  // namespace Vandrel::SystemTools
