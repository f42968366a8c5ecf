#pragma once
// Files attached to clients and leads: one copy of each under <data>/attachments/<entity type>/
// named by the attachment's UUID, and one row of `attachments` describing it. The table and
// the copies stay on this installation; `sync_enabled` is only a stored wish.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "clients/records.h"
#include "state/app_state.h"
#include "core/error.h"
#include "db/audit.h"
#include "db/connection.h"

namespace tarvik::clients {

inline constexpr std::int64_t kAttachmentLimit = 26214400;  // 25 MiB, inclusive
inline constexpr std::size_t kExtensionLimit = 10;

// The application-data folder, the one that holds the database file.
Result<std::filesystem::path> resolve_data_dir(const AppState& s);
std::filesystem::path attachments_dir(const std::filesystem::path& data_dir, std::string_view entity_type);
std::filesystem::path attachment_file_path(const std::filesystem::path& data_dir, std::string_view entity_type,
                                           std::string_view stored_name);

// "client" and "lead" exactly.
Status check_attachment_entity(std::string_view entity_type);
// The part of the file name (its last path component) after the last ".", with ASCII letters
// lower-cased and everything but ASCII letters and digits dropped; empty for no extension,
// a leading-dot-only name, a trailing dot, text that is not UTF-8 and anything left longer
// than kExtensionLimit. It ends up in a file name on disk, so it never carries a separator.
std::string attachment_extension(std::string_view name);
std::string mime_for_extension(std::string_view extension);
// The last component of a path; "file" when there is none or it is not UTF-8.
std::string file_name_of_path(std::string_view path);

Result<Attachment> fetch_attachment(db::Db& db, std::int64_t id);

// Removes the file it names when it goes, unless released first.
class OwnedFile {
public:
    OwnedFile() = default;
    explicit OwnedFile(std::filesystem::path p) : path_(std::move(p)) {}
    OwnedFile(OwnedFile&& o) noexcept : path_(std::exchange(o.path_, {})) {}
    OwnedFile& operator=(OwnedFile&& o) noexcept;
    ~OwnedFile();
    const std::filesystem::path& path() const { return path_; }
    void release() { path_.clear(); }

private:
    std::filesystem::path path_;
};

// A new attachment's copy, in its place under the attachments folder, that no row names yet.
struct StagedAttachment {
    std::string record_uid;
    std::string entity_type;
    std::int64_t entity_id = 0;
    std::string display_name;
    std::string stored_name;
    std::string mime;
    std::int64_t size_bytes = 0;
    std::string kind;
    bool sync_enabled = false;
    OwnedFile copy;  // removed with the object unless insert_attachment claimed it
};

// The checks and the copy of the two add commands. They need no database, so the commands
// run them before taking the database: a large file or a slow disk never holds it.
//
// A chosen file (the window's dialog) must be a regular file of at most kAttachmentLimit bytes,
// not a link itself, and neither it nor where links in its folders lead may lie in the
// application-data folder (the database, the keys, the configuration) or in /proc, /sys and
// /dev; nor may it be another name (a hard link) of a file of that folder. It is checked when chosen, which tells the page its name and size, and again when copied.
struct ChosenSource {
    std::filesystem::path path;
    std::string file_name;
    std::int64_t size_bytes = 0;
};
Result<ChosenSource> check_chosen_file(const std::filesystem::path& data_dir, const std::filesystem::path& path);
Result<StagedAttachment> stage_attachment(const std::filesystem::path& data_dir, const AttachmentInput& input,
                                          const std::filesystem::path& chosen);
Result<StagedAttachment> stage_attachment_bytes(const std::filesystem::path& data_dir,
                                                const AttachmentBytesInput& input);
// Writes the row of a staged copy and its audit entry and reads it back; when that fails, the
// copy goes with `staged`, so no file is left without a row.
Result<Attachment> insert_attachment(db::Db& db, StagedAttachment& staged, const AuditActor& actor = {});

// Takes group and other access away from the attachments folders and the copies in them
// (earlier versions left them readable by everyone); best effort, failures are logged.
void make_attachments_private(const std::filesystem::path& data_dir);

// Newest first.
Result<std::vector<Attachment>> list_attachments(db::Db& db, std::string_view entity_type, std::int64_t entity_id);
// The row goes first, with its audit entry; a copy left behind by a failed removal is harmless,
// a row without its copy is reported as missing when read.
Status delete_attachment(db::Db& db, const std::filesystem::path& data_dir, std::int64_t id,
                         const AuditActor& actor = {});
Result<Attachment> set_attachment_sync(db::Db& db, std::int64_t id, bool enabled);
// The stored copy of a row (fetch_attachment) as Base64; reads only the disk, so the caller
// need not hold the database meanwhile. The copy is opened folder by folder from the data
// folder, following no link, so no row's texts and no link on disk lead it anywhere else.
Result<AttachmentData> read_attachment(const std::filesystem::path& data_dir, const Attachment& a);
// The stored copy's path, checked to lie inside the attachments folder and to exist.
Result<std::filesystem::path> attachment_copy_path(db::Db& db, const std::filesystem::path& data_dir, std::int64_t id);

}  // namespace tarvik::clients
