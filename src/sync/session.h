#pragma once
// The two ends of a LAN session: the server's answer to a connecting device (hello and pulls,
// or a join by invite) and the pulling side's session with one peer, plus the guest's join.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/error.h"
#include "core/json_fwd.h"
#include "net/sync_socket.h"
#include "state/app_state.h"
#include "sync/messages.h"

namespace tarvik {
class JobControl;
}

namespace tarvik::sync {

struct SessionTimes {
    std::chrono::milliseconds reply = std::chrono::seconds(30);    // each awaited message
    std::chrono::milliseconds session = std::chrono::seconds(180);  // one pull session in all
    std::chrono::milliseconds connect = std::chrono::seconds(10);
};

// Sessions run over any net::SyncChannel; the LAN socket is the one opened here.
// Transport over the channel with the message readers: a received text that is not a message
// of the family is Other "битый JSON: {}".
Status send_message(net::SyncChannel& ws, const ClientMessage& m);
Status send_message(net::SyncChannel& ws, const ServerMessage& m);
Result<std::optional<ClientMessage>> recv_client_message(net::SyncChannel& ws, std::chrono::milliseconds timeout);
Result<std::optional<ServerMessage>> recv_server_message(net::SyncChannel& ws, std::chrono::milliseconds timeout);

// The server's dialogue with one connection (already keyed by TLS). `listener` receives the
// refused hellos and joins for its rate limit; may be null in tests.
Status serve_sync_session(const AppState& s, net::SyncChannel& ws, net::SyncListener* listener,
                          const SessionTimes& times = {});

// Starts the LAN sync server on `port` of all IPv4 interfaces ("0.0.0.0"); `bind_host` only
// for tests.
Result<std::shared_ptr<net::SyncListener>> start_lan_server(const AppState& s, std::uint16_t port,
                                                            std::string bind_host = "0.0.0.0");

// One pull session with `peer` (a copy taken at the start of the cycle): hello, the exchange of
// hints, every synchronised table drained in order, the kept failed rows retried, bye. Returns
// the rows applied. The peer must answer with welcome.server_id equal to peer.id. A candidate
// address is tried first: the session's success there makes it the peer's address; a failed
// opening there drops it and the stored address is used. Hints add at most
// kMaxNewPeersPerSession peers per session, on either end. With a job, it reports the tables
// drained ("pulling") and stops between two tables once the job is cancelled.
Result<std::uint64_t> pull_from_peer(const AppState& s, const PeerInfo& peer, const SessionTimes& times = {},
                                     JobControl* job = nullptr);

// The same pull session over a channel already open to `peer` (another transport than the LAN
// socket): hello, and on from the welcome as above; `where` names the other end in errors.
Result<std::uint64_t> pull_over_channel(const AppState& s, net::SyncChannel& channel, const PeerInfo& peer,
                                        std::string_view where, const SessionTimes& times = {});

// Reads ahead, on a reader and a thread of its own, the stored copies of `rows` of `table` and
// the rows they refer to, part by part, while the caller writes them in parts of kApplyPartRows
// (a batch of one part is not read ahead): a page the system has dropped from memory is then
// read back from disk with no one holding the database. Ended when it goes.
class ReadAhead {
public:
    ReadAhead(const AppState& s, std::string_view table, const std::vector<json::Json>& rows);
    ~ReadAhead();
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;
    // Takes the database for writing part `part`: first waits, without it and a moment at most,
    // until the part has been read, then takes it through Checkpoints::lock_part.
    Guarded<db::Db>::Guard lock_part(const AppState& s, std::size_t part) const;

private:
    struct Progress;
    std::shared_ptr<Progress> progress_;
    std::thread reading_;
};

// The guest's side of an invite: asks the host at `address` about `token` (trimmed), presenting
// the link's `key`; `consume` redeems it. Without a key it connects to nothing and fails with
// Other "в ссылке нет ключа синхронизации: попросите владельца прислать ссылку-приглашение заново".
Result<server::JoinGrant> join_host(const AppState& s, std::string_view address, std::string_view token,
                                    const std::optional<std::string>& key, bool consume,
                                    const SessionTimes& times = {});

}  // namespace tarvik::sync
