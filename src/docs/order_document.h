#pragma once
// Order documents: the template of a profile's family, the render context, and the road from
// an order id to PDF bytes (loaded with the database held, printed with it given back).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "docs/order_data.h"
#include "ops/fwd.h"
#include "profiles/format.h"

namespace tarvik {
struct AppState;
}
namespace tarvik::profiles {
struct ProfilesStore;
}

namespace tarvik::docs {

// "retail", "beauty", "services" or "korfa" by the profile id's part before its first "/".
std::string template_family(std::string_view profile_id);

// Document types and template names are [a-z0-9_]{1,64}: nothing else reaches a path.
bool is_document_name(std::string_view name);

// `<data>/templates/<family>/<name>.html`, then the same under the resource folder, then the
// built-in template; none for a name that is not a document name. `family_or_profile` may be a
// family or a profile id.
std::optional<std::string> find_template(std::string_view family_or_profile, std::string_view name,
                                         const std::optional<std::filesystem::path>& data_dir,
                                         const std::optional<std::filesystem::path>& resource_dir);

// The profile of the id, or the selected one (NotFound "профиль не выбран" without one).
Result<profiles::Profile> resolve_profile(profiles::ProfilesStore& store, const std::optional<std::string>& id);

// The printed name of a profile: its file in the data or resource folder, the built-in preset,
// else the trimmed id.
std::string profile_display_name(std::string_view profile_id, const std::optional<std::filesystem::path>& data_dir,
                                 const std::optional<std::filesystem::path>& resource_dir);

// The base of every order document's context, and the full one.
json::Json build_korfa_order_context(const OrderDocument& o, const OrgRequisites& c,
                                     const std::optional<std::string>& qr);
json::Json build_context(const OrderDocument& o, const OrgRequisites& c, std::string_view profile_id,
                         std::string_view profile_name, std::string_view family, std::string_view document_type,
                         std::string_view template_text, const std::optional<std::filesystem::path>& data_dir);

// What one order document prints from, read with the database held.
struct PreparedDocument {
    std::string template_text;
    json::Json context;
    std::string name;  // the document type
};

struct DocumentRequest {
    std::int64_t order_id = 0;
    std::string profile_id;
    std::string document_type;
    std::filesystem::path data_dir;
    std::optional<std::filesystem::path> resource_dir;
    std::optional<std::int64_t> viewer;  // whose access decides the client's phone; none: masked
};

// Steps up to the context (browser, template, order, organisation, seller, lines), on the
// held connection; a plain refusal in the user's words otherwise (a database fault as it is).
Result<PreparedDocument> prepare_order_document(const AppState& s, db::Db& db, const DocumentRequest& req);

// The whole road for an operation: prepared on the connection the context holds, printed with
// it released (taken back after). The acting user is the viewer. A plain refusal with the text
// (a database fault as it is).
Result<std::string> render_pdf(ops::Ctx& ctx, std::int64_t order_id, std::string_view profile_id,
                               std::string_view document_type, const std::filesystem::path& data_dir,
                               const std::optional<std::filesystem::path>& resource_dir);

// The REST body: the selected profile, the data folder beside the database, no resource folder.
Result<std::string> api_order_document(ops::Ctx& ctx, std::int64_t order_id, std::string_view document_type);

// Whether a browser is there to print with.
bool chromium_available(const AppState& s);

inline constexpr std::string_view kNoChromium =
    "Для генерации документов требуется Chromium. Установите Google Chrome или Microsoft Edge";

}  // namespace tarvik::docs
