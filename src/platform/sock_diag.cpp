#include "platform/sock_diag.hpp"

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/inet_diag.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace vesk::platform {
namespace {

// Large enough for a few dozen rows per read; the kernel fills it per recv.
constexpr std::size_t kReceiveBufferSize = 32768;

// Kernel TCP state numbers (include/net/tcp_states.h).
constexpr unsigned kTcpEstablished = 1;
constexpr unsigned kTcpTimeWait = 6;
constexpr unsigned kTcpListen = 10;
constexpr unsigned kTcpClosing = 11;
// Connections and listeners (states 1 to 11) but time-wait, whose socket has
// no owning file any more. Left out above 11: embryonic connections (no file
// either) and, from Linux 6.7, sockets bound without connecting or listening,
// which carry no connection; asking for those makes the kernel walk its whole
// bind table too, which grows with every time-wait socket on the host.
constexpr std::uint32_t kOwnedTcpStates =
    ((1u << (kTcpClosing + 1)) - (1u << kTcpEstablished)) & ~(1u << kTcpTimeWait);

struct MnlSocketClose {
  void operator()(mnl_socket* s) const { mnl_socket_close(s); }
};
using MnlSocket = std::unique_ptr<mnl_socket, MnlSocketClose>;

struct DumpState {
  std::vector<SockDiagRow>* rows;
  int family;
  std::uint16_t port;
  bool interrupted = false;
};

struct AttrSearch {
  std::uint16_t type;
  const nlattr* found = nullptr;
};

int on_attr(const nlattr* attr, void* data) {
  auto* s = static_cast<AttrSearch*>(data);
  if (mnl_attr_get_type(attr) != s->type) return MNL_CB_OK;
  s->found = attr;
  return MNL_CB_STOP;
}

const nlattr* find_attr(const nlmsghdr* nlh, std::uint16_t type) {
  AttrSearch s{type};
  mnl_attr_parse(nlh, sizeof(inet_diag_msg), on_attr, &s);
  return s.found;
}

int on_message(const nlmsghdr* nlh, void* data) {
  auto* st = static_cast<DumpState*>(data);
  if (nlh->nlmsg_flags & NLM_F_DUMP_INTR) st->interrupted = true;
  if (mnl_nlmsg_get_payload_len(nlh) < sizeof(inet_diag_msg)) return MNL_CB_OK;
  const auto* msg = static_cast<const inet_diag_msg*>(mnl_nlmsg_get_payload(nlh));
  if (msg->idiag_family != st->family || msg->idiag_inode == 0) return MNL_CB_OK;
  SockDiagRow row;
  row.local_port = ntohs(msg->id.idiag_sport);
  // The kernel filter already chose the port; this guards against a kernel
  // that ignored it.
  if (row.local_port != st->port) return MNL_CB_OK;
  std::memcpy(row.local_addr.data(), msg->id.idiag_src, st->family == AF_INET ? 4 : 16);
  row.inode = msg->idiag_inode;
  row.uid = msg->idiag_uid;
  // The kernel reports the option for every AF_INET6 socket.
  if (const nlattr* a = find_attr(nlh, INET_DIAG_SKV6ONLY); a && mnl_attr_get_payload_len(a) >= 1)
    row.v6only = mnl_attr_get_u8(a) != 0;
  st->rows->push_back(row);
  return MNL_CB_OK;
}

// A bound netlink socket of the calling thread's namespace, or null with errno set.
MnlSocket open_diag_socket() {
  MnlSocket sock(mnl_socket_open2(NETLINK_SOCK_DIAG, SOCK_CLOEXEC));
  if (sock && mnl_socket_bind(sock.get(), 0, MNL_SOCKET_AUTOPID) < 0) sock.reset();
  return sock;
}

constexpr unsigned kRequestSeq = 1;

// Puts a request header and its inet_diag_req_v2 for `protocol` and `family`
// into `buf`.
inet_diag_req_v2* put_request(char* buf, std::uint16_t flags, SockProtocol protocol, int family) {
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
  nlh->nlmsg_type = SOCK_DIAG_BY_FAMILY;
  nlh->nlmsg_flags = flags;
  nlh->nlmsg_seq = kRequestSeq;
  auto* req = static_cast<inet_diag_req_v2*>(mnl_nlmsg_put_extra_header(nlh, sizeof(inet_diag_req_v2)));
  req->sdiag_family = static_cast<std::uint8_t>(family);
  req->sdiag_protocol = protocol == SockProtocol::Tcp ? IPPROTO_TCP : IPPROTO_UDP;
  return req;
}

// One dump. Returns 0, EINTR when the kernel marked it interrupted, or the
// errno of the failure.
int dump_once(SockProtocol protocol, int family, std::uint16_t port,
              std::vector<SockDiagRow>& rows) {
  MnlSocket sock = open_diag_socket();
  if (!sock) return errno;

  alignas(nlmsghdr) char req_buf[MNL_SOCKET_BUFFER_SIZE];
  auto* nlh = reinterpret_cast<nlmsghdr*>(req_buf);
  inet_diag_req_v2* req = put_request(req_buf, NLM_F_REQUEST | NLM_F_DUMP, protocol, family);
  const unsigned seq = kRequestSeq;
  req->idiag_states = protocol == SockProtocol::Tcp ? kOwnedTcpStates : ~0u;

  // Kernel-side filter "source port == port": an S_EQ op whose second word
  // carries the port; a miss jumps past the end, which rejects the socket.
  inet_diag_bc_op filter[2] = {};
  filter[0].code = INET_DIAG_BC_S_EQ;
  filter[0].yes = sizeof(filter);
  filter[0].no = sizeof(filter) + sizeof(inet_diag_bc_op);
  filter[1].no = port;
  mnl_attr_put(nlh, INET_DIAG_REQ_BYTECODE, sizeof(filter), filter);

  if (mnl_socket_sendto(sock.get(), nlh, nlh->nlmsg_len) < 0) return errno;

  const unsigned portid = mnl_socket_get_portid(sock.get());
  DumpState st{&rows, family, port};
  auto buf = std::make_unique<char[]>(kReceiveBufferSize);
  for (;;) {
    ssize_t n = mnl_socket_recvfrom(sock.get(), buf.get(), kReceiveBufferSize);
    if (n < 0) return errno;
    int rc = mnl_cb_run(buf.get(), static_cast<std::size_t>(n), seq, portid, on_message, &st);
    if (rc == MNL_CB_ERROR) return errno != 0 ? errno : EIO;
    if (rc == MNL_CB_STOP) break;
  }
  return st.interrupted ? EINTR : 0;
}

struct FindState {
  std::optional<SockDiagRow> row;
};

int on_found(const nlmsghdr* nlh, void* data) {
  if (mnl_nlmsg_get_payload_len(nlh) < sizeof(inet_diag_msg)) return MNL_CB_OK;
  const auto* msg = static_cast<const inet_diag_msg*>(mnl_nlmsg_get_payload(nlh));
  // A listener is found only when no connection holds the endpoint, and a
  // socket in time-wait has no owner: the caller's dump decides both.
  if (msg->idiag_inode == 0 || msg->idiag_state == kTcpListen) return MNL_CB_OK;
  SockDiagRow row;
  row.local_port = ntohs(msg->id.idiag_sport);
  std::memcpy(row.local_addr.data(), msg->id.idiag_src, msg->idiag_family == AF_INET ? 4 : 16);
  row.inode = msg->idiag_inode;
  row.uid = msg->idiag_uid;
  static_cast<FindState*>(data)->row = row;
  return MNL_CB_OK;
}

}  // namespace

std::expected<std::optional<SockDiagRow>, int> sock_diag_find_tcp(int family, const SockDiagEndpoint& local,
                                                                  const SockDiagEndpoint& peer) {
  if (family != AF_INET && family != AF_INET6) return std::unexpected(EAFNOSUPPORT);
  MnlSocket sock = open_diag_socket();
  if (!sock) return std::unexpected(errno);

  alignas(nlmsghdr) char req_buf[MNL_SOCKET_BUFFER_SIZE];
  auto* nlh = reinterpret_cast<nlmsghdr*>(req_buf);
  inet_diag_req_v2* req = put_request(req_buf, NLM_F_REQUEST, SockProtocol::Tcp, family);
  req->idiag_states = kOwnedTcpStates;
  const std::size_t addr_len = family == AF_INET ? 4 : 16;
  std::memcpy(req->id.idiag_src, local.addr.data(), addr_len);
  std::memcpy(req->id.idiag_dst, peer.addr.data(), addr_len);
  req->id.idiag_sport = htons(local.port);
  req->id.idiag_dport = htons(peer.port);
  req->id.idiag_cookie[0] = req->id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  if (mnl_socket_sendto(sock.get(), nlh, nlh->nlmsg_len) < 0) return std::unexpected(errno);

  // The answer is one message: the socket, or an error (ENOENT: none).
  auto buf = std::make_unique<char[]>(kReceiveBufferSize);
  const ssize_t n = mnl_socket_recvfrom(sock.get(), buf.get(), kReceiveBufferSize);
  if (n < 0) return std::unexpected(errno);
  FindState st;
  errno = 0;
  if (mnl_cb_run(buf.get(), static_cast<std::size_t>(n), kRequestSeq, mnl_socket_get_portid(sock.get()), on_found,
                 &st) == MNL_CB_ERROR) {
    if (errno == ENOENT) return std::optional<SockDiagRow>();
    return std::unexpected(errno != 0 ? errno : EIO);
  }
  return st.row;
}

std::expected<std::vector<SockDiagRow>, int> sock_diag_dump(SockProtocol protocol, int family,
                                                            std::uint16_t local_port) {
  if (family != AF_INET && family != AF_INET6) return std::unexpected(EAFNOSUPPORT);
  int err = EINTR;
  for (int attempt = 0; attempt < kSockDiagAttempts; ++attempt) {
    std::vector<SockDiagRow> rows;
    err = dump_once(protocol, family, local_port, rows);
    if (err == 0) return rows;
    if (err != EINTR) break;
  }
  return std::unexpected(err);
}

}  // namespace vesk::platform
