/*
 * Turns a clear credential into a prefixed base64 string and back, using one key file that sealing
 * creates on demand and opening only reads. Both directions go through installation_key, then run
 * the same cipher sequence with the caller's purpose as authenticated extra data. The sealed bytes
 * are laid out as nonce, ciphertext, tag, so the two functions must change together. The key file
 * is the only state shared between calls: each call reads it again and wipes its own copy after
 * use.
 */
#include "notify/secrets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "core/base64.h"
#include "core/files.h"

namespace tarvik::notify {

namespace {

constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;

struct CipherFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

std::string sys_error(int err) { return std::strerror(err); }

Result<std::string> read_key(const std::filesystem::path& path) {
    auto bytes = read_settings_file(path, 4096);
    if (!bytes) return std::unexpected(io_error(fmt::format("{}: {}", path.string(), bytes.error().message)));
    // AES-256 takes exactly 32 bytes, so a file of 31 or 33 is refused here instead of being cut
    // or padded into a different key.
    if (bytes->size() != kKeyBytes)
        return std::unexpected(config_error(fmt::format("ключ {} повреждён", path.filename().string())));
    return std::move(*bytes);
}

// The key, made once. It is written to a temporary file and linked into place, so two
// processes starting together agree on one key and nobody ever reads half of one.
Result<std::string> installation_key(const std::filesystem::path& config_dir, bool create) {
    std::filesystem::path path = secret_key_path(config_dir);
    std::error_code ec;
    // An existing key is used as it is, even when reading it then fails. Making another in its
    // place would leave every value sealed under the old one impossible to open.
    if (std::filesystem::exists(path, ec)) return read_key(path);
    // Opening passes false: a fresh random key could not open anything sealed earlier, so it fails
    // without leaving a new key file behind.
    if (!create) return std::unexpected(config_error("нет ключа для сохранённых секретов"));
    TRY(make_private_dir(config_dir));
    std::string key(kKeyBytes, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), static_cast<int>(key.size())) != 1)
        return std::unexpected(io_error("не удалось получить случайные байты для ключа"));
    // Named as every atomic write's temporary file, so the start removes one a kill left.
    std::filesystem::path tmp =
        config_dir / fmt::format(".{}.{:012x}.tmp", path.filename().string(), static_cast<unsigned>(::getpid()));
    // The mode given to open counts only when the file is created and is narrowed by the umask;
    // the fchmod below also sets 0600 on a leftover that O_TRUNC reuses.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::unexpected(io_error(fmt::format("{}: {}", tmp.string(), sys_error(errno))));
    // The fsync comes before the link, so the final name is not given to a key whose bytes have
    // yet to be flushed.
    bool written = ::fchmod(fd, 0600) == 0 && ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) &&
                   ::fsync(fd) == 0;
    // Kept at once, because close and unlink may overwrite errno.
    int err = errno;
    ::close(fd);
    if (!written) {
        ::unlink(tmp.c_str());
        return std::unexpected(io_error(fmt::format("{}: {}", tmp.string(), sys_error(err))));
    }
    // Unlike rename, link fails when the target exists, so a key another process has just placed
    // is not overwritten. That case, EEXIST, is not an error.
    int linked = ::link(tmp.c_str(), path.c_str());
    err = errno;
    ::unlink(tmp.c_str());
    if (linked != 0 && err != EEXIST)
        return std::unexpected(io_error(fmt::format("{}: {}", path.string(), sys_error(err))));
    // Read back from the final path: after EEXIST the local bytes are not the installation's key,
    // and sealing with them would give a value that cannot be opened.
    return read_key(path);
}

}  // namespace

std::filesystem::path secret_key_path(const std::filesystem::path& config_dir) { return config_dir / "secrets.key"; }

bool is_sealed(std::string_view stored) { return stored.starts_with(kSealedPrefix); }

Result<std::string> seal_secret(const std::filesystem::path& config_dir, std::string_view purpose,
                                std::string_view plain) {
    // Returns before the key is touched, so saving without a secret creates no key file.
    if (plain.empty()) return std::string();
    std::string key = TRY(installation_key(config_dir, true));
    // GCM must not reuse a nonce under one key, so each call draws a new one. Sealing the same
    // text twice therefore gives different results.
    unsigned char nonce[kNonceBytes];
    if (RAND_bytes(nonce, sizeof nonce) != 1) return std::unexpected(io_error("не удалось получить случайные байты"));
    Cipher ctx(EVP_CIPHER_CTX_new());
    // GCM ciphertext is as long as the clear text: a 20-byte secret takes 12 + 20 + 16 = 48 bytes
    // before base64.
    std::string out(kNonceBytes + plain.size() + kTagBytes, '\0');
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    std::memcpy(o, nonce, kNonceBytes);
    int len = 0, fin = 0;
    // The order matters: cipher, nonce length, then key and nonce. The update with a null output
    // authenticates the purpose without storing it, and the tag exists only after the final step.
    // The chain stops at the first failure, including a null context.
    bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) == 1 &&
              EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                                 nonce) == 1 &&
              EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(purpose.data()),
                                static_cast<int>(purpose.size())) == 1 &&
              EVP_EncryptUpdate(ctx.get(), o + kNonceBytes, &len,
                                reinterpret_cast<const unsigned char*>(plain.data()),
                                static_cast<int>(plain.size())) == 1 &&
              EVP_EncryptFinal_ex(ctx.get(), o + kNonceBytes + len, &fin) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, o + kNonceBytes + plain.size()) == 1;
    // Wiped before the result is checked, so success and failure both pass through it.
    OPENSSL_cleanse(key.data(), key.size());
    if (!ok) return std::unexpected(io_error("не удалось зашифровать секрет"));
    return std::string(kSealedPrefix) + base64_encode(out);
}

Result<std::string> unseal_secret(const std::filesystem::path& config_dir, std::string_view purpose,
                                  std::string_view stored) {
    if (!is_sealed(stored)) return std::string(stored);
    const auto broken = [] { return std::unexpected(config_error("сохранённый секрет не открывается этим ключом")); };
    auto raw = base64_decode(stored.substr(kSealedPrefix.size()));
    // Anything under 28 bytes cannot hold a nonce and a tag; this check also keeps the unsigned
    // subtraction for n from wrapping. Exactly 28 passes, with an empty ciphertext.
    if (!raw || raw->size() < kNonceBytes + kTagBytes) return broken();
    std::string key = TRY(installation_key(config_dir, false));
    const auto* in = reinterpret_cast<const unsigned char*>(raw->data());
    std::size_t n = raw->size() - kNonceBytes - kTagBytes;
    std::string plain(n, '\0');
    unsigned char tag[kTagBytes];
    // Copied out because the control call takes a non-const pointer, while the input is read as
    // const.
    std::memcpy(tag, in + kNonceBytes + n, kTagBytes);
    Cipher ctx(EVP_CIPHER_CTX_new());
    int len = 0, fin = 0;
    // Mirrors sealing, with the nonce read from the front of the input. The tag must be set before
    // the final step, which is where a wrong key, another purpose or altered bytes show up.
    bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) == 1 &&
              EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                                 in) == 1 &&
              EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(purpose.data()),
                                static_cast<int>(purpose.size())) == 1 &&
              EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len, in + kNonceBytes,
                                static_cast<int>(n)) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag) == 1 &&
              EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &fin) == 1;
    OPENSSL_cleanse(key.data(), key.size());
    // The update has already written decrypted bytes before the tag was checked, so on failure
    // they are wiped and not returned.
    if (!ok) {
        OPENSSL_cleanse(plain.data(), plain.size());
        return broken();
    }
    return plain;
}

Status write_private_settings(const std::filesystem::path& path, std::string_view text) {
    TRY(make_private_dir(path.parent_path()));
    return write_file_atomic(path, text, 0600);
}

}  // namespace tarvik::notify
