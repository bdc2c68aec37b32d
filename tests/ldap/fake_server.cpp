// The scripted LDAP server (fake_server.h): BER read and written with
// OpenLDAP's lber, one thread a connection, requests answered in order.
#include "fake_server.h"

#include <lber.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A stream read may give fewer bytes than asked for, so this loops until size is used up. The end
// of the stream and an error both give false, and a size of 0 gives true without a read.
bool ReadAll(int fd, unsigned char *to, size_t size)
{
    while (size > 0) {
        const ssize_t got = read(fd, to, size);
        if (got <= 0) return false;
        to += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

// One whole LDAPMessage (tag, length, content); false at the end.
bool ReadMessage(int fd, std::vector<unsigned char> &message)
{
    unsigned char head[2];
    if (!ReadAll(fd, head, 2)) return false;
    message.assign(head, head + 2);
    size_t length = head[1];
    // With the high bit set, the low seven bits count the length bytes that follow, highest first:
    // 30 82 01 0a gives bytes = 2 and length = 0x010a, 266. A count of 0 would be BER's indefinite
    // form, which LDAP does not allow, and more than four would not fit in more.
    if (head[1] & 0x80) {
        const size_t bytes = head[1] & 0x7f;
        if (bytes == 0 || bytes > 4) return false;
        unsigned char more[4];
        if (!ReadAll(fd, more, bytes)) return false;
        message.insert(message.end(), more, more + bytes);
        length = 0;
        for (size_t i = 0; i < bytes; ++i) length = (length << 8) | more[i];
    }
    // Checked before the resize, so that a wrong length cannot ask for gigabytes; 16 MiB exactly
    // still passes.
    if (length > (1u << 24)) return false;
    const size_t at = message.size();
    message.resize(at + length);
    return ReadAll(fd, message.data() + at, length);
}

// Takes over ber and frees it on each path, so a caller must not touch it afterwards. The
// flattened copy is written in a loop, because one write may take only a part of it.
bool Send(int fd, BerElement *ber)
{
    struct berval *flat = nullptr;
    const bool flattened = ber_flatten(ber, &flat) == 0 && flat;
    ber_free(ber, 1);
    if (!flattened) return false;
    bool sent = true;
    for (size_t at = 0; at < flat->bv_len && sent;) {
        const ssize_t wrote = write(fd, flat->bv_val + at, flat->bv_len - at);
        sent = wrote > 0;
        if (sent) at += static_cast<size_t>(wrote);
    }
    ber_bvfree(flat);
    return sent;
}

// The t in the format gives the next brace the operation's tag in place of the plain SEQUENCE tag.
// Bind and search results share this body (code, matchedDN, diagnostic), so only tag differs
// between them.
bool SendResult(int fd, ber_int_t id, ber_tag_t tag, int result, const std::string &matched,
                const std::string &diagnostic)
{
    BerElement *ber = ber_alloc_t(LBER_USE_DER);
    ber_printf(ber, "{it{ess}}", id, tag, static_cast<ber_int_t>(result), matched.c_str(), diagnostic.c_str());
    return Send(fd, ber);
}

// The message is built in pieces: the first call opens the message, the entry and the attribute
// list, and the last "}}}" closes those three. Each attribute opens and closes its own sequence
// and value set in between.
bool SendEntry(int fd, ber_int_t id, const FakeEntry &entry)
{
    BerElement *ber = ber_alloc_t(LBER_USE_DER);
    ber_printf(ber, "{it{s{", id, static_cast<ber_tag_t>(LDAP_RES_SEARCH_ENTRY), entry.dn.c_str());
    for (const auto &[name, values] : entry.attributes) {
        ber_printf(ber, "{s[", name.c_str());
        // Pointer and length, so a value may hold zero bytes; the DN and the names go out as C
        // strings.
        for (const std::string &value : values) ber_printf(ber, "o", value.data(), static_cast<ber_len_t>(value.size()));
        ber_printf(ber, "]}");
    }
    ber_printf(ber, "}}}");
    return Send(fd, ber);
}

bool SendReference(int fd, ber_int_t id, const std::string &uri)
{
    BerElement *ber = ber_alloc_t(LBER_USE_DER);
    ber_printf(ber, "{it{s}}", id, static_cast<ber_tag_t>(LDAP_RES_SEARCH_REFERENCE), uri.c_str());
    return Send(fd, ber);
}

// The m format leaves a berval pointing into the element's buffer, so the text has to be copied
// out before ber_free.
std::string Text(const struct berval &value)
{
    return value.bv_val ? std::string(value.bv_val, value.bv_len) : std::string();
}

// One equality ([3]) or presence ([7]) assertion at the reader's place.
void ReadAssertion(BerElement *ber, ber_tag_t tag, FakeSearch &search)
{
    struct berval attribute = {0, nullptr}, value = {0, nullptr};
    // Whatever is not read as one of the two forms is skipped with x, so that the reader stands at
    // the next element. An AND filter ends there as well and leaves search.terms empty.
    if (tag == 0xa3 && ber_scanf(ber, "{mm}", &attribute, &value) != LBER_ERROR)
        search.terms.emplace_back(Text(attribute), Text(value));
    else if (tag == 0x87 && ber_scanf(ber, "m", &attribute) != LBER_ERROR)
        search.terms.emplace_back(Text(attribute), std::string());
    else
        ber_scanf(ber, "x");
}

// A filter's assertions: one, or the terms of an OR ([1]).
void ReadFilter(BerElement *ber, FakeSearch &search)
{
    // Peeking does not move the reader, so ReadAssertion can still read the element with its tag.
    ber_len_t length = 0;
    const ber_tag_t tag = ber_peek_tag(ber, &length);
    if (tag != 0xa1) {
        ReadAssertion(ber, tag, search);
        return;
    }
    search.or_filter = true;
    char *last = nullptr;
    for (ber_tag_t term = ber_first_element(ber, &length, &last); term != LBER_DEFAULT;
         term = ber_next_element(ber, &length, last))
        ReadAssertion(ber, term, search);
}

} // namespace

FakeLdapServer::FakeLdapServer(Script script, int bind_result, std::string bind_diagnostic)
    : script_(std::move(script)), bind_result_(bind_result), bind_diagnostic_(std::move(bind_diagnostic))
{
    // The listener and the pipe come before the thread that polls them, and port_ is set by the
    // time a test asks for uri().
    listener_ = ListenOnLoopback(port_);
    EXPECT_EQ(0, pipe(wake_));
    thread_ = std::thread([this] { Run(); });
}

// The order matters. Joining the accepting thread first means that clients_ and serving_ grow no
// more; shutdown then ends the reads that Serve threads are blocked in. The sockets are closed
// only after those threads are joined, so no thread can use a number that has been given out
// again.
FakeLdapServer::~FakeLdapServer()
{
    stop_.store(true);
    const char byte = 0;
    (void)!write(wake_[1], &byte, 1);
    thread_.join();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (int client : clients_) shutdown(client, SHUT_RDWR);
    }
    for (std::thread &serving : serving_) serving.join();
    for (int client : clients_) close(client);
    close(listener_);
    close(wake_[0]);
    close(wake_[1]);
}

void FakeLdapServer::Run()
{
    // The lambda runs on the accepting thread. Each connection is listed before its thread starts,
    // so the destructor finds it.
    AcceptUntilWoken(listener_, wake_[0], [this](int client) {
        std::lock_guard<std::mutex> lock(mutex_);
        clients_.push_back(client);
        serving_.emplace_back([this, client] { Serve(client); });
    });
}

void FakeLdapServer::Serve(int client)
{
    std::vector<unsigned char> message;
    while (!stop_.load() && ReadMessage(client, message)) {
        struct berval whole = {static_cast<ber_len_t>(message.size()), reinterpret_cast<char *>(message.data())};
        BerElement *ber = ber_init(&whole);
        if (!ber) return;
        ber_int_t id = 0;
        ber_len_t length = 0;
        // Stays LBER_DEFAULT when no message ID can be read, which ends the connection below.
        ber_tag_t operation = LBER_DEFAULT;
        if (ber_scanf(ber, "{i", &id) != LBER_ERROR) operation = ber_peek_tag(ber, &length);
        bool going = true;
        if (operation == LDAP_REQ_BIND) {
            going = SendResult(client, id, LDAP_RES_BIND, bind_result_, "", bind_diagnostic_);
        } else if (operation == LDAP_REQ_SEARCH) {
            FakeSearch search;
            struct berval base = {0, nullptr};
            ber_int_t scope = 0, deref = 0, size = 0, time = 0;
            ber_int_t types_only = 0;
            // These fields stand before the filter, so the reader is left at the filter for
            // ReadFilter, and at the attribute list after that. If they cannot be read, the script
            // still runs, with a default FakeSearch.
            if (ber_scanf(ber, "{miiiib", &base, &scope, &deref, &size, &time, &types_only) != LBER_ERROR) {
                search.base = Text(base);
                search.scope = scope;
                ReadFilter(ber, search);
                char **attributes = nullptr;
                if (ber_scanf(ber, "{v}", &attributes) != LBER_ERROR && attributes) {
                    for (char **each = attributes; *each; ++each) search.attributes.emplace_back(*each);
                    ber_memvfree(reinterpret_cast<void **>(attributes));
                }
            }
            searches_.fetch_add(1);
            const FakeAnswer answer = script_(search);
            // The result goes last because it ends the search for the client. After one failed
            // send, going keeps the later ones from being tried.
            for (const FakeEntry &entry : answer.entries) going = going && SendEntry(client, id, entry);
            for (const std::string &reference : answer.references) going = going && SendReference(client, id, reference);
            going = going && SendResult(client, id, LDAP_RES_SEARCH_RESULT, answer.result, answer.matched_dn,
                                        answer.diagnostic);
        } else if (operation == LDAP_REQ_UNBIND || operation == LBER_DEFAULT) {
            // Any other operation gets no answer and the connection stays open for the next
            // message.
            going = false;
        }
        // ber_init copied the message into a buffer of the element's own.
        ber_free(ber, 1);
        if (!going) break;
    }
    // Shutdown tells the client that the connection is over; the descriptor stays open until the
    // destructor closes it.
    shutdown(client, SHUT_RDWR);
}
