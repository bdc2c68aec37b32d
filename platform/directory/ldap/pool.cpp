// Connections to the LDAP servers: a pool of bound connections per server
// (one for reading, one for the administrator's writes) that all contexts
// and threads share, and the batches of requests sent on them.
//
// A batch goes out whole on one connection and then waits for every
// answer: one round trip, however many requests. Every connection has a
// network time-out (connecting) and every batch an operation time-out; a
// connection that breaks is closed and the batch is sent once more on a new
// one. The passwords go to the server in the bind and nowhere else: no
// message of this file carries them.
//
// libldap bounds only the waits it is told of: connecting (the network
// time-out) and the first byte of each answer (ldap_result's time-out). A
// TLS handshake (ldaps://, StartTLS), the rest of a message that has begun
// to come and a write the server does not take it waits for blocking, for
// as long as the server stays silent. So every connection gets a layer of
// its own at the bottom of its socket's stack (SocketLayer) that reads and
// writes without blocking and waits for the socket only until the deadline
// the thread has set for the step in progress (SocketDeadline); past it
// the read or write fails, and the handshake or request with it.
//
// A context's batches also have the call's deadline, which bounds every
// wait, and go through the servers of the tree in order. Each server has a
// health record shared by all contexts: one that did not answer or dropped
// the connection is failed until its back-off ends, and then a single
// batch probes it while the others still skip it.
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <iterator>
#include <ctime>
#include <mutex>

#include "ldap_internal.h"

namespace dirwin32::ldap {

namespace {

struct ServerPool {
    std::vector<LDAP *> idle[2]; // [0] reading, [1] the administrator's
};

using Clock = std::chrono::steady_clock;
constexpr Clock::time_point kNoDeadline = Clock::time_point::max();

std::mutex g_pool_mutex;
std::vector<ServerPool> g_pools;
long g_pool_pid = 0;

// Whether a server may be asked, by server index; under g_pool_mutex.
struct Health {
    bool failed = false;
    Clock::time_point failed_until;
    bool probing = false; // a batch after the back-off is finding out
    std::string reason;   // of the failure, for the calls that skip the server
};
std::vector<Health> g_health;
std::atomic<uint64_t> g_connection_set{1};

// A forked child must not speak on its parent's sessions: it forgets them
// (closing them would end the parent's too).
void ForgetInheritedLocked()
{
    const long pid = static_cast<long>(getpid());
    if (g_pool_pid == pid) return;
    if (g_pool_pid != 0) {
        g_pools.clear();
        g_health.clear();
        g_ldap_open_connections.store(0);
        g_ldap_busy_connections.store(0);
        g_connection_set.fetch_add(1);
    }
    g_pool_pid = pid;
}

// Writing to a connection that the server closed raises SIGPIPE, which
// would end the caller's process: the thread holds it blocked while it
// speaks to the server, and one raised meanwhile is taken off again.
class QuietPipe {
public:
    QuietPipe()
    {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe, &old_);
    }
    ~QuietPipe()
    {
        if (!was_pending_) {
            sigset_t pending;
            sigpending(&pending);
            if (sigismember(&pending, SIGPIPE) == 1) {
                sigset_t pipe;
                sigemptyset(&pipe);
                sigaddset(&pipe, SIGPIPE);
                const struct timespec now = {0, 0};
                while (sigtimedwait(&pipe, nullptr, &now) == -1 && errno == EINTR) {
                }
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    QuietPipe(const QuietPipe &) = delete;
    QuietPipe &operator=(const QuietPipe &) = delete;

private:
    sigset_t old_;
    bool was_pending_ = false;
};

// ------------------------------------------------ waits on a socket

// The deadline of the step that the thread is taking on a connection (a
// handshake, a bind, a request and its answer), and whether a wait of the
// socket layer ran into it.
thread_local Clock::time_point t_socket_deadline = kNoDeadline;
thread_local bool t_socket_timed_out = false;

// Sets the deadline of the socket's waits for as long as it lives.
class SocketDeadline {
public:
    explicit SocketDeadline(Clock::time_point until)
        : outer_(t_socket_deadline), outer_timed_out_(t_socket_timed_out)
    {
        t_socket_deadline = until;
        t_socket_timed_out = false;
    }
    ~SocketDeadline()
    {
        t_socket_deadline = outer_;
        t_socket_timed_out = outer_timed_out_;
    }
    SocketDeadline(const SocketDeadline &) = delete;
    SocketDeadline &operator=(const SocketDeadline &) = delete;

    // Whether a read or write failed because the deadline had come.
    bool TimedOut() const { return t_socket_timed_out; }

private:
    Clock::time_point outer_;
    bool outer_timed_out_;
};

int SocketOf(Sockbuf_IO_Desc *layer)
{
    ber_socket_t socket = -1;
    ber_sockbuf_ctrl(layer->sbiod_sb, LBER_SB_OPT_GET_FD, &socket);
    return socket;
}

// Until the socket is ready for the events (or has failed, which the read
// or write then tells), at most until the thread's socket deadline; false
// with errno set when it is not.
bool AwaitSocket(int socket, short events)
{
    for (;;) {
        int wait_ms = -1;
        if (t_socket_deadline != kNoDeadline) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(t_socket_deadline - Clock::now()).count();
            if (left <= 0) {
                t_socket_timed_out = true;
                errno = ETIMEDOUT;
                return false;
            }
            wait_ms = left > INT_MAX ? INT_MAX : static_cast<int>(left);
        }
        pollfd polled = {socket, events, 0};
        const int ready = poll(&polled, 1, wait_ms);
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return false;
    }
}

ber_slen_t SocketRead(Sockbuf_IO_Desc *layer, void *buffer, ber_len_t length)
{
    const int socket = SocketOf(layer);
    for (;;) {
        const ssize_t got = recv(socket, buffer, length, MSG_DONTWAIT);
        if (got >= 0) return got;
        if (errno == EINTR) continue;
        if ((errno != EAGAIN && errno != EWOULDBLOCK) || !AwaitSocket(socket, POLLIN)) return -1;
    }
}

ber_slen_t SocketWrite(Sockbuf_IO_Desc *layer, void *buffer, ber_len_t length)
{
    const int socket = SocketOf(layer);
    for (;;) {
        const ssize_t sent = send(socket, buffer, length, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent >= 0) return sent;
        if (errno == EINTR) continue;
        if ((errno != EAGAIN && errno != EWOULDBLOCK) || !AwaitSocket(socket, POLLOUT)) return -1;
    }
}

int SocketControl(Sockbuf_IO_Desc *layer, int option, void *argument)
{
    return LBER_SBIOD_CTRL_NEXT(layer, option, argument);
}

Sockbuf_IO g_socket_layer = {nullptr, nullptr, SocketControl, SocketRead, SocketWrite, nullptr};

// The layer goes right above the socket layer that libldap adds once it
// has connected (at LBER_SBIOD_LEVEL_PROVIDER), which is then left only
// to close the socket; TLS goes above both, and the read-ahead between.
constexpr int kSocketLayerLevel = LBER_SBIOD_LEVEL_PROVIDER + 1;
constexpr int kReadAheadLevel = LBER_SBIOD_LEVEL_PROVIDER + 2;

// libldap calls it once it has connected a socket, before any handshake.
int AddSocketLayer(LDAP *, Sockbuf *socket_buffer, LDAPURLDesc *, struct sockaddr *, struct ldap_conncb *)
{
    return ber_sockbuf_add_io(socket_buffer, &g_socket_layer, kSocketLayerLevel, nullptr);
}

void ForgetSocket(LDAP *, Sockbuf *, struct ldap_conncb *)
{
}

ldap_conncb g_socket_callbacks = {AddSocketLayer, ForgetSocket, nullptr};

std::string Diagnostic(LDAP *handle, int result)
{
    std::string text = ldap_err2string(result);
    char *message = nullptr;
    if (handle && ldap_get_option(handle, LDAP_OPT_DIAGNOSTIC_MESSAGE, &message) == LDAP_OPT_SUCCESS &&
        message) {
        if (*message) text += std::string(" (") + message + ")";
        ldap_memfree(message);
    }
    return text;
}

void Close(LDAP *handle)
{
    if (!handle) return;
    QuietPipe quiet;
    // The unbind goes out if the socket takes it at once; nobody waits.
    SocketDeadline now(Clock::now());
    ldap_unbind_ext_s(handle, nullptr, nullptr);
    g_ldap_open_connections.fetch_sub(1);
}

// Whether a TCP connection to the server's host and port can be made: an
// ldaps:// connection that fails although it can was refused in TLS. The
// probe waits until the time point at most.
bool TcpReachable(const Server &server, Clock::time_point until)
{
    LDAPURLDesc *description = nullptr;
    if (ldap_url_parse(server.connect_uri.c_str(), &description) != LDAP_URL_SUCCESS || !description)
        return false;
    const std::string host = description->lud_host ? description->lud_host : "";
    const std::string port = std::to_string(description->lud_port ? description->lud_port : 636);
    ldap_free_urldesc(description);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *addresses = nullptr;
    if (host.empty() || getaddrinfo(host.c_str(), port.c_str(), &hints, &addresses) != 0) return false;
    bool reached = false;
    for (addrinfo *address = addresses; address && !reached; address = address->ai_next) {
        const int probe = socket(address->ai_family, address->ai_socktype, address->ai_protocol);
        if (probe < 0) continue;
        fcntl(probe, F_SETFL, fcntl(probe, F_GETFL) | O_NONBLOCK);
        if (connect(probe, address->ai_addr, address->ai_addrlen) == 0) {
            reached = true;
        } else if (errno == EINPROGRESS) {
            pollfd polled = {probe, POLLOUT, 0};
            int error = 0;
            socklen_t length = sizeof error;
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
            reached = left > 0 && poll(&polled, 1, static_cast<int>(std::min<long long>(left, INT_MAX))) == 1 &&
                      getsockopt(probe, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
        }
        close(probe);
    }
    freeaddrinfo(addresses);
    return reached;
}

// The shorter of a time-out and what is left before the deadline; limited
// tells whether the deadline was the shorter.
Clock::time_point WaitUntil(int seconds, Clock::time_point deadline, bool &limited)
{
    const Clock::time_point own = Clock::now() + std::chrono::seconds(seconds);
    limited = deadline < own;
    return limited ? deadline : own;
}

struct timeval Remaining(Clock::time_point deadline);

// What is left before the time point as libldap takes a time-out (a zero
// one would mean none at all to it).
struct timeval TimeOutUntil(Clock::time_point until)
{
    struct timeval left = Remaining(until);
    if (left.tv_sec == 0 && left.tv_usec == 0) left.tv_usec = 1000;
    return left;
}

// A new connection, bound with the reading or the administrator's
// credentials (anonymous when there are none). Connecting, with the TLS
// handshake of ldaps://, waits at most the network time-out; StartTLS with
// its handshake, and the bind, each at most the operation time-out; none
// past the deadline. limited tells whether the deadline cut a wait short.
int32_t Connect(const Settings &settings, const Server &server, bool admin, LDAP *&handle,
                std::string &problem, Clock::time_point deadline, bool &limited)
{
    QuietPipe quiet;
    limited = false;
    handle = nullptr;
    LDAP *made = nullptr;
    int result = ldap_initialize(&made, server.connect_uri.c_str());
    if (result != LDAP_SUCCESS || !made) {
        problem = server.uri + ": " + ldap_err2string(result);
        return DIRSIM_ERR_SERVER_DOWN;
    }
    g_ldap_open_connections.fetch_add(1);
    const int version = LDAP_VERSION3;
    ldap_set_option(made, LDAP_OPT_PROTOCOL_VERSION, &version);
    ldap_set_option(made, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
    ldap_set_option(made, LDAP_OPT_RESTART, LDAP_OPT_ON);
    const Clock::time_point connected_by = WaitUntil(settings.network_timeout_seconds, deadline, limited);
    const struct timeval network = TimeOutUntil(connected_by);
    ldap_set_option(made, LDAP_OPT_NETWORK_TIMEOUT, &network);
    if (ldap_set_option(made, LDAP_OPT_CONNECT_CB, &g_socket_callbacks) != LDAP_OPT_SUCCESS) {
        problem = server.uri + ": cannot set up the connection";
        Close(made);
        return DIRSIM_ERR_SERVER_DOWN;
    }
    if (server.uses_tls) {
        // The server's certificate must verify: against the configured CA,
        // else the system's.
        const int demand = LDAP_OPT_X_TLS_DEMAND;
        ldap_set_option(made, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand);
        if (!settings.ca_file.empty())
            ldap_set_option(made, LDAP_OPT_X_TLS_CACERTFILE, settings.ca_file.c_str());
        const int client = 0;
        result = ldap_set_option(made, LDAP_OPT_X_TLS_NEWCTX, &client);
        if (result != LDAP_OPT_SUCCESS) {
            problem = server.uri + ": TLS: " + Diagnostic(made, result);
            Close(made);
            return DIRSIM_ERR_TLS;
        }
    }
    // The time-out of a step that waits for an answer, set just before it.
    bool step_limited = false;
    const auto answered_by = [&] {
        const Clock::time_point until = WaitUntil(settings.timeout_seconds, deadline, step_limited);
        const struct timeval operation = TimeOutUntil(until);
        ldap_set_option(made, LDAP_OPT_TIMEOUT, &operation);
        return until;
    };
    const auto no_answer = [&](const std::string &step, int seconds) {
        limited = step_limited;
        problem = server.uri + ": " + step + ": no answer " +
                  (limited ? std::string("before the call's time-out") : "within " + std::to_string(seconds) + " s");
        Close(made);
        return DIRSIM_ERR_TIMEOUT;
    };
    {
        step_limited = limited;
        SocketDeadline wait(connected_by);
        result = ldap_connect(made);
        if (result != LDAP_SUCCESS) {
            if (wait.TimedOut())
                return no_answer(server.start_tls ? "connect" : "TLS handshake", settings.network_timeout_seconds);
            problem = server.uri + ": " + Diagnostic(made, result);
            Close(made);
            if (server.uses_tls && !server.start_tls &&
                TcpReachable(server, WaitUntil(settings.network_timeout_seconds, deadline, step_limited))) {
                problem += "; the server answers, so TLS failed: does its certificate verify?";
                return DIRSIM_ERR_TLS;
            }
            return CodeOfLdapResult(result, false);
        }
    }
    limited = false;
    if (server.start_tls) {
        SocketDeadline wait(answered_by());
        result = ldap_start_tls_s(made, nullptr, nullptr);
        if (result != LDAP_SUCCESS) {
            if (wait.TimedOut()) return no_answer("StartTLS handshake", settings.timeout_seconds);
            problem = server.uri + ": StartTLS: " + Diagnostic(made, result);
            Close(made);
            // The server answered the request: what failed was TLS.
            if (result == LDAP_TIMEOUT) limited = step_limited;
            return result == LDAP_SERVER_DOWN || result == LDAP_TIMEOUT
                       ? CodeOfLdapResult(result, false)
                       : DIRSIM_ERR_TLS;
        }
    }
    const std::string &dn = admin ? settings.admin_dn : settings.bind_dn;
    const std::string &password = admin ? settings.admin_password : settings.password;
    struct berval credentials;
    credentials.bv_len = password.size();
    credentials.bv_val = const_cast<char *>(password.data());
    {
        SocketDeadline wait(answered_by());
        result = ldap_sasl_bind_s(made, dn.c_str(), LDAP_SASL_SIMPLE, &credentials, nullptr, nullptr,
                                  nullptr);
        if (result != LDAP_SUCCESS) {
            if (wait.TimedOut()) return no_answer("bind", settings.timeout_seconds);
            problem = server.uri + ": bind" + (dn.empty() ? std::string(" (anonymous)") : " as " + dn) +
                      ": " + Diagnostic(made, result);
            // AD refuses a simple bind in the clear so ("Strong(er)
            // authentication required"); others say confidentiality required.
            if (!server.uses_tls &&
                (result == LDAP_STRONG_AUTH_REQUIRED || result == LDAP_CONFIDENTIALITY_REQUIRED))
                problem += ": the server requires transport encryption: use ldaps:// or StartTLS";
            Close(made);
            if (result == LDAP_TIMEOUT) limited = step_limited;
            return CodeOfLdapResult(result, server.uses_tls);
        }
    }
    // libldap reads a TCP connection a few bytes at a time (tag, length,
    // content of each message); a read-ahead layer takes in what has come
    // with one read.
    Sockbuf *socket_buffer = nullptr;
    if (ldap_get_option(made, LDAP_OPT_SOCKBUF, &socket_buffer) == LDAP_OPT_SUCCESS && socket_buffer)
        ber_sockbuf_add_io(socket_buffer, &ber_sockbuf_io_readahead, kReadAheadLevel, nullptr);
    handle = made;
    return 0;
}

struct timeval Remaining(Clock::time_point deadline)
{
    if (deadline == kNoDeadline) return {3600, 0};
    // libldap waits whole milliseconds, cut down: one more, so that a wait
    // never ends before the deadline it was given.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    struct timeval out = {0, 0};
    if (left.count() > 0) {
        left += std::chrono::milliseconds(1);
        out.tv_sec = static_cast<time_t>(left.count() / 1000);
        out.tv_usec = static_cast<suseconds_t>(left.count() % 1000 * 1000);
    }
    return out;
}

void ReadEntry(LDAP *handle, LDAPMessage *message, Request &request)
{
    char *dn = ldap_get_dn(handle, message);
    request.has_entry = true;
    request.entry.dn = dn ? dn : "";
    if (dn) ldap_memfree(dn);
    BerElement *ber = nullptr;
    for (char *name = ldap_first_attribute(handle, message, &ber); name;
         name = ldap_next_attribute(handle, message, ber)) {
        std::vector<std::string> values;
        if (struct berval **bervals = ldap_get_values_len(handle, message, name)) {
            for (struct berval **value = bervals; *value; ++value)
                values.emplace_back((*value)->bv_val, (*value)->bv_len);
            ldap_value_free_len(bervals);
        }
        request.entry.attributes.emplace_back(name, std::move(values));
        ldap_memfree(name);
    }
    if (ber) ber_free(ber, 0);
}

// The answer to one request, complete (all its messages in one chain); an
// LDAP code of the connection when it could not be had.
int WaitFor(LDAP *handle, int message_id, std::chrono::steady_clock::time_point deadline,
            Request &request)
{
    struct timeval left = Remaining(deadline);
    if (left.tv_sec == 0 && left.tv_usec == 0) return LDAP_TIMEOUT;
    LDAPMessage *chain = nullptr;
    const int kind = ldap_result(handle, message_id, LDAP_MSG_ALL, &left, &chain);
    if (kind == 0) {
        if (chain) ldap_msgfree(chain);
        return LDAP_TIMEOUT;
    }
    if (kind < 0) {
        int code = LDAP_SERVER_DOWN;
        ldap_get_option(handle, LDAP_OPT_RESULT_CODE, &code);
        return code == LDAP_SUCCESS ? LDAP_SERVER_DOWN : code;
    }
    for (LDAPMessage *message = ldap_first_message(handle, chain); message;
         message = ldap_next_message(handle, message)) {
        const int type = ldap_msgtype(message);
        if (type == LDAP_RES_SEARCH_ENTRY) {
            if (request.subtree) {
                Request one;
                ReadEntry(handle, message, one);
                request.found.push_back(std::move(one.entry));
            } else if (!request.has_entry) {
                ReadEntry(handle, message, request);
            }
            continue;
        }
        if (type == LDAP_RES_SEARCH_REFERENCE || type == LDAP_RES_INTERMEDIATE) continue;
        int code = LDAP_OTHER;
        char *matched = nullptr, *diagnostic = nullptr;
        LDAPControl **controls = nullptr;
        const int parsed = ldap_parse_result(handle, message, &code, &matched, &diagnostic, nullptr,
                                             request.page_size != 0 ? &controls : nullptr, 0);
        request.result = parsed == LDAP_SUCCESS ? code : parsed;
        if (request.page_size != 0) {
            // The cookie of the next page; none (or no control) ends the search.
            request.cookie.clear();
            if (LDAPControl *page = ldap_control_find(LDAP_CONTROL_PAGEDRESULTS, controls, nullptr)) {
                ber_int_t estimate = 0;
                struct berval cookie = {0, nullptr};
                if (ldap_parse_pageresponse_control(handle, page, &estimate, &cookie) == LDAP_SUCCESS) {
                    if (cookie.bv_val) request.cookie.assign(cookie.bv_val, cookie.bv_len);
                    ber_memfree(cookie.bv_val);
                }
            }
            if (controls) ldap_controls_free(controls);
        }
        if (matched) {
            request.matched_dn = matched;
            ldap_memfree(matched);
        }
        if (diagnostic) {
            request.diagnostic = diagnostic;
            ldap_memfree(diagnostic);
        }
    }
    ldap_msgfree(chain);
    if (request.result < 0) request.result = LDAP_OTHER;
    return LDAP_SUCCESS;
}

int Send(LDAP *handle, Request &request, int &message_id)
{
    switch (request.kind) {
    case Request::kSearch: {
        std::vector<char *> attributes;
        for (std::string &name : request.attributes) attributes.push_back(name.data());
        attributes.push_back(nullptr);
        LDAPControl *page = nullptr;
        if (request.page_size != 0) {
            struct berval cookie = {static_cast<ber_len_t>(request.cookie.size()), request.cookie.data()};
            const int made = ldap_create_page_control(handle, static_cast<ber_int_t>(request.page_size),
                                                      request.cookie.empty() ? nullptr : &cookie, 1, &page);
            if (made != LDAP_SUCCESS) return made;
        }
        LDAPControl *controls[] = {page, nullptr};
        const int sent = ldap_search_ext(handle, request.dn.c_str(),
                                         request.subtree ? LDAP_SCOPE_SUBTREE : LDAP_SCOPE_BASE,
                                         request.filter.c_str(), attributes.data(), 0, page ? controls : nullptr,
                                         nullptr, nullptr, request.subtree ? 0 : 1, &message_id);
        if (page) ldap_control_free(page);
        return sent;
    }
    case Request::kAdd:
        return ldap_add_ext(handle, request.dn.c_str(), request.mods, nullptr, nullptr, &message_id);
    case Request::kModify:
        return ldap_modify_ext(handle, request.dn.c_str(), request.mods, nullptr, nullptr, &message_id);
    case Request::kDelete:
        return ldap_delete_ext(handle, request.dn.c_str(), nullptr, nullptr, &message_id);
    }
    return LDAP_PARAM_ERROR;
}

// Sends the batch and waits for it; LDAP_SUCCESS, or the code of the
// connection's failure (the answers are then incomplete). The time-out is
// the longest the server may stay silent: each answer must come within it
// of the one before (a batch of many writes may take longer as a whole).
// No wait goes past the deadline; limited tells whether it cut one short.
int SendAndWait(const Settings &settings, LDAP *handle, std::vector<Request> &requests,
                Clock::time_point deadline, bool &limited)
{
    QuietPipe quiet;
    limited = false;
    std::vector<int> ids(requests.size(), -1);
    int failure = LDAP_SUCCESS;
    for (size_t i = 0; i < requests.size() && failure == LDAP_SUCCESS; ++i) {
        requests[i].result = -1;
        requests[i].has_entry = false;
        requests[i].entry = EntryText();
        requests[i].matched_dn.clear();
        requests[i].found.clear();
        // A server that does not take a request in time is one that does
        // not answer it.
        SocketDeadline wait(WaitUntil(settings.timeout_seconds, deadline, limited));
        failure = Send(handle, requests[i], ids[i]);
        if (failure != LDAP_SUCCESS && wait.TimedOut()) failure = LDAP_TIMEOUT;
    }
    for (size_t i = 0; i < requests.size() && failure == LDAP_SUCCESS; ++i) {
        const Clock::time_point until = WaitUntil(settings.timeout_seconds, deadline, limited);
        SocketDeadline wait(until);
        failure = WaitFor(handle, ids[i], until, requests[i]);
        if (failure != LDAP_SUCCESS && wait.TimedOut()) failure = LDAP_TIMEOUT;
    }
    if (failure != LDAP_SUCCESS) {
        // Sent if the socket takes them at once; nobody waits.
        SocketDeadline now(Clock::now());
        for (size_t i = 0; i < requests.size(); ++i)
            if (ids[i] >= 0 && requests[i].result < 0) ldap_abandon_ext(handle, ids[i], nullptr, nullptr);
    }
    return failure;
}

} // namespace

int32_t CodeOfLdapResult(int result, bool uses_tls)
{
    switch (result) {
    case LDAP_SUCCESS:
        return 0;
    case LDAP_SERVER_DOWN:
        return DIRSIM_ERR_SERVER_DOWN;
    case LDAP_CONNECT_ERROR:
        return uses_tls ? DIRSIM_ERR_TLS : DIRSIM_ERR_SERVER_DOWN;
    case LDAP_TIMEOUT:
    case LDAP_TIMELIMIT_EXCEEDED:
        return DIRSIM_ERR_TIMEOUT;
    case LDAP_INVALID_CREDENTIALS:
    case LDAP_INAPPROPRIATE_AUTH:
    case LDAP_STRONG_AUTH_REQUIRED:
    case LDAP_CONFIDENTIALITY_REQUIRED:
        return DIRSIM_ERR_BIND_REFUSED;
    case LDAP_NO_MEMORY:
        return DIRSIM_ERR_OUT_OF_MEMORY;
    default:
        return DIRSIM_ERR_SERVER;
    }
}

bool IsConnectionLost(int result)
{
    return result == LDAP_SERVER_DOWN || result == LDAP_CONNECT_ERROR;
}

namespace {

int32_t AcquireWithin(const Settings &settings, size_t server, bool admin, Connection &connection,
                      bool &reused, std::string &problem, Clock::time_point deadline, bool &limited)
{
    limited = false;
    connection = Connection();
    connection.server = server;
    connection.admin = admin;
    reused = false;
    {
        std::lock_guard<std::mutex> lock(g_pool_mutex);
        ForgetInheritedLocked();
        connection.pid = g_pool_pid;
        if (g_pools.size() < settings.servers.size()) g_pools.resize(settings.servers.size());
        std::vector<LDAP *> &idle = g_pools[server].idle[admin ? 1 : 0];
        if (!idle.empty()) {
            connection.handle = idle.back();
            idle.pop_back();
            reused = true;
        }
    }
    if (!connection.handle) {
        // The idle connections are closed (unbound) when the process ends.
        static const int closing_at_exit = std::atexit([] { dirwin32::CloseIdleLdapConnections(); });
        (void)closing_at_exit;
        if (int32_t code = Connect(settings, settings.servers[server], admin, connection.handle, problem,
                                   deadline, limited))
            return code;
    }
    g_ldap_busy_connections.fetch_add(1);
    return 0;
}

} // namespace

int32_t Acquire(const Settings &settings, size_t server, bool admin, Connection &connection,
                bool &reused, std::string &problem)
{
    bool limited = false;
    return AcquireWithin(settings, server, admin, connection, reused, problem, kNoDeadline, limited);
}

uint64_t ConnectionSet()
{
    return g_connection_set.load();
}

void Release(const Settings &settings, Connection &connection, bool healthy)
{
    if (!connection.handle) return;
    LDAP *handle = connection.handle;
    connection.handle = nullptr;
    std::lock_guard<std::mutex> lock(g_pool_mutex);
    if (connection.pid != static_cast<long>(getpid())) return; // the parent's: forget it
    g_ldap_busy_connections.fetch_sub(1);
    if (healthy && connection.server < g_pools.size()) {
        std::vector<LDAP *> &idle = g_pools[connection.server].idle[connection.admin ? 1 : 0];
        if (idle.size() < settings.max_idle_connections) {
            idle.push_back(handle);
            return;
        }
    }
    Close(handle);
}

// A server takes only so many requests of one connection at a time
// (OpenLDAP's conn_max_pending_auth, 1000 by default) and a connection's
// buffers only so many answers that nobody reads: a larger batch goes out
// in rounds of this many.
constexpr size_t kMaxOutstanding = 256;

namespace {

// Where a batch goes: the servers in order, the bind, the deadline, and
// whether the servers' health is minded (a context's reads) or not (loads
// and unloads, which wait on their own time-outs).
struct Route {
    std::vector<size_t> servers;
    bool admin = false;
    Clock::time_point deadline = kNoDeadline;
    bool guarded = false;
    size_t *answered = nullptr; // the server that answered
};

enum class Gate { kGo, kProbe, kSkip };

Gate Admit(size_t server, std::string &reason)
{
    std::lock_guard<std::mutex> lock(g_pool_mutex);
    ForgetInheritedLocked();
    if (g_health.size() <= server) g_health.resize(server + 1);
    Health &health = g_health[server];
    if (!health.failed) return Gate::kGo;
    reason = health.reason;
    if (health.probing || Clock::now() < health.failed_until) return Gate::kSkip;
    health.probing = true;
    return Gate::kProbe;
}

// What one batch found out about the server: it failed (did not answer,
// dropped the connection), or it answered. A failed server's idle
// connections are closed: they lead to the same server.
void Report(const Settings &settings, size_t server, bool failed, bool probe, const std::string &reason)
{
    std::vector<LDAP *> closing;
    {
        std::lock_guard<std::mutex> lock(g_pool_mutex);
        ForgetInheritedLocked();
        if (g_health.size() <= server) g_health.resize(server + 1);
        Health &health = g_health[server];
        if (failed) {
            health.failed = true;
            health.reason = reason;
            health.failed_until = Clock::now() + std::chrono::seconds(settings.back_off_seconds);
            if (server < g_pools.size())
                for (std::vector<LDAP *> &idle : g_pools[server].idle) {
                    closing.insert(closing.end(), idle.begin(), idle.end());
                    idle.clear();
                }
        } else {
            health.failed = false;
        }
        if (probe || failed) health.probing = false;
    }
    for (LDAP *handle : closing) Close(handle);
}

// The codes after which the next server of the tree is tried.
bool GoesOn(int32_t code)
{
    return code == DIRSIM_ERR_SERVER_DOWN || code == DIRSIM_ERR_TIMEOUT ||
           code == DIRSIM_ERR_BIND_REFUSED || code == DIRSIM_ERR_TLS;
}

// One round on one server; failed tells whether the server did not answer
// or dropped the connection (a wait that the call's deadline cut short
// tells nothing about the server).
int32_t RunOn(const Settings &settings, size_t server, const Route &route, std::vector<Request> &requests,
              std::string &problem, bool &failed)
{
    failed = false;
    const Server &where = settings.servers[server];
    for (int attempt = 0;; ++attempt) {
        Connection connection;
        bool reused = false, limited = false;
        if (int32_t code = AcquireWithin(settings, server, route.admin, connection, reused, problem,
                                         route.deadline, limited)) {
            failed = code == DIRSIM_ERR_SERVER_DOWN || (code == DIRSIM_ERR_TIMEOUT && !limited);
            return code;
        }
        g_ldap_round_trips.fetch_add(1);
        g_ldap_requests.fetch_add(static_cast<uint32_t>(requests.size()));
        const int failure = SendAndWait(settings, connection.handle, requests, route.deadline, limited);
        if (failure == LDAP_SUCCESS) {
            Release(settings, connection, true);
            return 0;
        }
        problem = where.uri + ": " + Diagnostic(connection.handle, failure);
        Release(settings, connection, false);
        if (attempt == 0 && IsConnectionLost(failure)) continue;
        failed = IsConnectionLost(failure) || (failure == LDAP_TIMEOUT && !limited);
        return CodeOfLdapResult(failure, false);
    }
}

std::string Seconds(int seconds)
{
    return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
}

// The server that last answered a batch of the thread's call (known by
// its deadline, which the contexts of one call share): the call's later
// batches go there first. A server whose back-off ended meanwhile is then
// probed by a later call's first batch, not in the middle of a call that
// has its answers.
struct CallServer {
    Clock::time_point deadline = kNoDeadline;
    size_t server = 0;
};
thread_local CallServer t_call_server;

int32_t RunRound(const Settings &settings, const Route &route, std::vector<Request> &requests,
                 std::string &problem)
{
    if (requests.empty()) return 0;
    int32_t code = DIRSIM_ERR_SERVER_DOWN;
    bool tried = false;
    std::string skipped;
    std::vector<size_t> order = route.servers;
    const bool same_call = route.guarded && route.deadline != kNoDeadline && t_call_server.deadline == route.deadline;
    if (same_call) {
        auto answered = std::find(order.begin(), order.end(), t_call_server.server);
        if (answered != order.end()) std::rotate(order.begin(), answered, answered + 1);
    }
    for (size_t server : order) {
        if (route.deadline != kNoDeadline && Clock::now() >= route.deadline) {
            problem = "the call's time-out (" + Seconds(settings.call_timeout_seconds) + ") has passed" +
                      (tried ? " after " + problem : std::string());
            return DIRSIM_ERR_TIMEOUT;
        }
        bool probe = false;
        if (route.guarded) {
            std::string reason;
            const Gate gate = Admit(server, reason);
            if (gate == Gate::kSkip) {
                // Told with the reason of the failure, which is what the
                // caller needs to hear about.
                if (skipped.empty())
                    skipped = settings.servers[server].uri + ": failed a moment ago (" + reason +
                              "), not asked again until its back-off (" + Seconds(settings.back_off_seconds) +
                              ") ends";
                continue;
            }
            probe = gate == Gate::kProbe;
        }
        bool failed = false;
        code = RunOn(settings, server, route, requests, problem, failed);
        tried = true;
        if (route.guarded) Report(settings, server, failed, probe, problem);
        if (code == 0 && route.answered) *route.answered = server;
        if (code == 0 && route.guarded && route.deadline != kNoDeadline) t_call_server = {route.deadline, server};
        if (code == 0 || !GoesOn(code)) return code;
    }
    if (!tried) problem = skipped;
    return code;
}

int32_t RunRounds(const Settings &settings, const Route &route, std::vector<Request> &requests,
                  std::string &problem)
{
    if (requests.size() <= kMaxOutstanding) return RunRound(settings, route, requests, problem);
    for (size_t begin = 0; begin < requests.size(); begin += kMaxOutstanding) {
        const size_t end = std::min(requests.size(), begin + kMaxOutstanding);
        std::vector<Request> round(std::make_move_iterator(requests.begin() + static_cast<ptrdiff_t>(begin)),
                                   std::make_move_iterator(requests.begin() + static_cast<ptrdiff_t>(end)));
        const int32_t code = RunRound(settings, route, round, problem);
        std::move(round.begin(), round.end(), requests.begin() + static_cast<ptrdiff_t>(begin));
        if (code != 0) return code;
    }
    return 0;
}

} // namespace

int32_t RunBatch(const Settings &settings, size_t server, bool admin, std::vector<Request> &requests,
                 std::string &problem)
{
    Route route;
    route.servers = {server};
    route.admin = admin;
    return RunRounds(settings, route, requests, problem);
}

int32_t RunCallBatch(const Settings &settings, const std::vector<size_t> &servers,
                     std::chrono::steady_clock::time_point deadline, std::vector<Request> &requests,
                     std::string &problem, size_t *answered)
{
    Route route;
    route.servers = servers;
    route.deadline = deadline;
    route.guarded = true;
    route.answered = answered;
    return RunRounds(settings, route, requests, problem);
}

int32_t RunPagedSearch(const Settings &settings, const std::vector<size_t> &servers,
                       std::chrono::steady_clock::time_point deadline, Request &request, uint32_t page_size,
                       std::string &problem)
{
    int32_t code = DIRSIM_ERR_SERVER_DOWN;
    problem = "no server serves the tree";
    for (size_t server : servers) {
        const Server &where = settings.servers[server];
        if (Clock::now() >= deadline) {
            problem = "the call's time-out (" + Seconds(settings.call_timeout_seconds) + ") has passed";
            return DIRSIM_ERR_TIMEOUT;
        }
        // A connection of its own, not the pool's: the pages of one search
        // go on the connection that began it, and the URI need not be one
        // of QM_DIRECTORY's.
        LDAP *handle = nullptr;
        bool limited = false;
        code = Connect(settings, where, false, handle, problem, deadline, limited);
        if (code != 0) {
            if (GoesOn(code)) continue;
            return code;
        }
        request.found.clear();
        request.cookie.clear();
        request.page_size = page_size;
        int failure = LDAP_SUCCESS;
        {
            QuietPipe quiet;
            for (;;) {
                request.result = -1;
                request.matched_dn.clear();
                request.diagnostic.clear();
                int id = -1;
                g_ldap_round_trips.fetch_add(1);
                g_ldap_requests.fetch_add(1);
                const Clock::time_point until = WaitUntil(settings.timeout_seconds, deadline, limited);
                {
                    SocketDeadline wait(until);
                    failure = Send(handle, request, id);
                    if (failure == LDAP_SUCCESS) failure = WaitFor(handle, id, until, request);
                    if (failure != LDAP_SUCCESS && wait.TimedOut()) failure = LDAP_TIMEOUT;
                }
                if (failure != LDAP_SUCCESS) {
                    SocketDeadline now(Clock::now());
                    if (id >= 0) ldap_abandon_ext(handle, id, nullptr, nullptr);
                    break;
                }
                if (request.result != LDAP_SUCCESS || request.cookie.empty()) break;
            }
        }
        if (failure != LDAP_SUCCESS) problem = where.uri + ": " + Diagnostic(handle, failure);
        Close(handle);
        if (failure == LDAP_SUCCESS) return 0;
        code = failure == LDAP_TIMEOUT && limited ? DIRSIM_ERR_TIMEOUT : CodeOfLdapResult(failure, false);
        if (!GoesOn(code)) return code;
    }
    return code;
}

} // namespace dirwin32::ldap

void dirwin32::CloseIdleLdapConnections()
{
    std::vector<LDAP *> closing;
    {
        std::lock_guard<std::mutex> lock(ldap::g_pool_mutex);
        ldap::ForgetInheritedLocked();
        for (ldap::ServerPool &pool : ldap::g_pools)
            for (std::vector<LDAP *> &idle : pool.idle) {
                closing.insert(closing.end(), idle.begin(), idle.end());
                idle.clear();
            }
        // The next operation connects afresh, to every server.
        ldap::g_health.clear();
        ldap::g_connection_set.fetch_add(1);
    }
    for (LDAP *handle : closing) ldap::Close(handle);
}
