/*
 * Fetches a URL into memory with libcurl, one blocking request at a time on a reused handle.
 * FetchClient::make sets the handle's lasting options once; get then supplies the address and a
 * fresh Sink for each request, and take_body fills that Sink as data arrives. Redirects are
 * followed in get rather than by curl, so every hop goes through is_allowed_fetch_url and an
 * origin comparison before anything is sent. Failures come back as a FetchError whose kind depends
 * on how far the exchange got: no status, an unwanted status, or a body that could not be read
 * whole.
 */
#include "profiles/update_fetch.h"

#include <csignal>
#include <curl/curl.h>

#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "core/locks.h"
#include "core/stopping.h"
#include "core/text.h"

namespace tarvik::profiles {

namespace {

struct Origin {
    std::string scheme;
    std::string host;
    std::string port;
};

// Empty when curl cannot parse the address, which includes one without a scheme, since no flag
// lets curl guess it. Scheme and host are lowercased so that origins can be compared as plain
// strings.
std::optional<Origin> origin_of(std::string_view url) {
    CURLU* u = curl_url();
    if (!u) return std::nullopt;
    std::optional<Origin> out;
    if (curl_url_set(u, CURLUPART_URL, std::string(url).c_str(), 0) == CURLUE_OK) {
        char *scheme = nullptr, *host = nullptr, *port = nullptr;
        if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK)
            out = Origin{ascii_lower(scheme), ascii_lower(host), port};
        // The chain above may stop halfway; the pointers it did not reach are still null, which
        // curl_free accepts.
        curl_free(scheme);
        curl_free(host);
        curl_free(port);
    }
    curl_url_cleanup(u);
    return out;
}

struct Sink {
    CURL* handle = nullptr;
    std::string body;
    std::size_t max_bytes = 0;
    bool too_large = false;
};

bool is_success(long code) { return code >= 200 && code <= 299; }

// Stops the transfer at once for a reply that is not a success (its body is never wanted) or
// that grows past the cap.
// Called about once a second while the server is silent: a stopping program cuts the request.
int fetch_cut_when_stopping(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) { return stopping() ? 1 : 0; }

// Returning fewer bytes than offered makes curl end the transfer with a write error; get tells the
// deliberate cuts apart by the status and too_large.
std::size_t take_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    long code = 0;
    curl_easy_getinfo(sink->handle, CURLINFO_RESPONSE_CODE, &code);
    if (!is_success(code)) return 0;
    std::size_t n = size * count;
    // The body never exceeds max_bytes, so the subtraction cannot wrap. With a cap of 1000 and 900
    // bytes held, a chunk of 100 fits and one of 101 is refused whole.
    if (n > sink->max_bytes - sink->body.size()) {
        sink->too_large = true;
        return 0;
    }
    sink->body.append(data, n);
    return n;
}

}  // namespace

std::string FetchError::display() const {
    switch (kind) {
        case Unreachable: return "сервер профилей недоступен";
        case Status: return fmt::format("сервер профилей ответил {}", status);
        case BadResponse: return fmt::format("некорректный ответ сервера профилей: {}", text);
    }
    return {};
}

bool is_allowed_fetch_url(std::string_view url) {
    auto o = origin_of(url);
    if (!o) return false;
    if (o->scheme == "https") return true;
    // curl returns an IPv6 host with its brackets, hence "[::1]".
    return o->scheme == "http" && (o->host == "127.0.0.1" || o->host == "localhost" || o->host == "[::1]");
}

struct FetchClient::Impl {
    CURL* handle = nullptr;
    FetchLimits limits;
    // curl keeps a pointer to this buffer. Impl lives on the heap, so moving a FetchClient does
    // not move the buffer.
    char error[CURL_ERROR_SIZE] = {};
    ~Impl() {
        if (handle) curl_easy_cleanup(handle);
    }
};

FetchClient::FetchClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FetchClient::FetchClient(FetchClient&&) noexcept = default;
FetchClient& FetchClient::operator=(FetchClient&&) noexcept = default;
FetchClient::~FetchClient() = default;

Result<FetchClient> FetchClient::make(FetchLimits limits) {
    // The outcome is kept for the whole process: if the global init fails, later calls report the
    // same error without trying again.
    static std::once_flag once;
    static CURLcode init = CURLE_OK;
    // With CURLOPT_NOSIGNAL curl leaves SIGPIPE alone: a server that closes while a TLS
    // record is written must not end the whole program.
    std::call_once(once, [] {
        std::signal(SIGPIPE, SIG_IGN);
        init = curl_global_init(CURL_GLOBAL_DEFAULT);
    });
    if (init != CURLE_OK) return fail(ErrorKind::Other, curl_easy_strerror(init));
    auto impl = std::make_unique<Impl>();
    impl->limits = limits;
    impl->handle = curl_easy_init();
    if (!impl->handle) return fail(ErrorKind::Other, "curl_easy_init failed");
    CURL* h = impl->handle;
    // The first option that fails ends the chain, and no client is made. NOPROGRESS must be 0, or
    // curl would not call the progress function that notices a stop.
    bool set = curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
               curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
               curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
               curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
               // A loopback address is never sent through a proxy from the environment.
               curl_easy_setopt(h, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1") == CURLE_OK &&
               curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
               curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count())) ==
                   CURLE_OK &&
               curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count())) == CURLE_OK &&
               curl_easy_setopt(h, CURLOPT_ERRORBUFFER, impl->error) == CURLE_OK &&
               curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &take_body) == CURLE_OK &&
               curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L) == CURLE_OK &&
               curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &fetch_cut_when_stopping) == CURLE_OK;
    if (!set) return fail(ErrorKind::Other, "curl_easy_setopt failed");
    return FetchClient(std::move(impl));
}

std::expected<std::string, FetchError> FetchClient::get(std::string_view url, std::size_t max_bytes) {
    assert_database_not_held("HTTPS fetch");
    CURL* h = impl_->handle;
    std::string current(url);
    // With max_redirects at 5, hops 0 to 4 may redirect, so at most six requests go out. The total
    // time limit applies to each of them separately.
    for (int hop = 0;; ++hop) {
        if (!is_allowed_fetch_url(current)) return std::unexpected(FetchError{FetchError::Unreachable, 0, {}});
        Sink sink{h, {}, max_bytes, false};
        // Cleared so that a message from an earlier request is not reported for this one.
        impl_->error[0] = '\0';
        if (curl_easy_setopt(h, CURLOPT_URL, current.c_str()) != CURLE_OK ||
            curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink) != CURLE_OK)
            return std::unexpected(FetchError{FetchError::Unreachable, 0, {}});
        // The result is not checked yet: take_body cuts the body of a non-2xx reply on purpose, so
        // rc may be an error although the status is the real answer.
        CURLcode rc = curl_easy_perform(h);
        long code = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
        if (code == 0) return std::unexpected(FetchError{FetchError::Unreachable, 0, {}});
        if (code >= 300 && code <= 399) {
            char* location = nullptr;
            curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
            // A redirect that is not followed, for its origin or the hop limit, falls through and
            // is reported as Status with its 3xx code.
            if (location && hop < impl_->limits.max_redirects) {
                auto from = origin_of(current);
                auto to = origin_of(location);
                if (from && to && from->scheme == to->scheme && from->host == to->host && from->port == to->port) {
                    // The string belongs to the handle, so it is copied before the next request.
                    current = location;
                    continue;
                }
            }
        }
        if (!is_success(code))
            return std::unexpected(FetchError{FetchError::Status, static_cast<std::uint16_t>(code), {}});
        // Tested before rc, which here holds only curl's general write error.
        if (sink.too_large)
            return std::unexpected(
                FetchError{FetchError::BadResponse, 0, fmt::format("ответ длиннее {} байт", max_bytes)});
        // A 2xx reply that broke off, for instance by timeout or a program stop; the partial body
        // is dropped.
        if (rc != CURLE_OK) {
            std::string why = impl_->error[0] ? impl_->error : curl_easy_strerror(rc);
            return std::unexpected(FetchError{FetchError::BadResponse, 0, std::move(why)});
        }
        return std::move(sink.body);
    }
}

}  // namespace tarvik::profiles
