// tls13_client_handshake against a scripted TLS 1.3 server built from the
// same key schedule and record functions: every suite, group and signature
// kind, masked and unmasked first records, a CertificateRequest, a Finished
// sharing its record with a NewSessionTicket, the exact write sequence, the
// caller's hooks, and every refusal of the flight loop.
#include "transport/tls13_handshake.hpp"

#include <functional>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "common/asio_frame_warning.hpp"
#include "common/bytes/byte_reader.hpp"
#include "common/bytes/byte_writer.hpp"
#include "common/io_error.hpp"
#include "common/stream/stream_io.hpp"
#include "support/async_test.hpp"
#include "support/stream_pipe.hpp"
#include "support/tls_fixtures.hpp"
#include "tls13_test_signer.hpp"
#include "transport/tls13_key_schedule.hpp"
#include "transport/tls13_plaintext_reader.hpp"
#include "transport/tls13_server_flight.hpp"

namespace vesk::transport {
namespace {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;
using common::ByteReader;
using common::ByteWriter;

// The client gets this key only in tests that set params.mask_key, while the server uses it when
// mask_first is set.
const Tls13MaskKey kMaskKey = [] {
  Tls13MaskKey k;
  k.fill(0x6d);
  return k;
}();

// The mask is computed with this random as well, so the ServerHello and the masking step in serve
// must use the same value.
const Tls13Random kServerRandom = [] {
  Tls13Random r;
  r.fill(0x33);
  return r;
}();

// Prefixes the body with its type and a 24-bit big-endian length. Type 8 with body {0, 0} becomes
// 08 00 00 02 00 00.
Bytes tls13_handshake_message(std::uint8_t type, const Bytes& body) {
  Bytes m = {type, static_cast<std::uint8_t>(body.size() >> 16), static_cast<std::uint8_t>(body.size() >> 8),
             static_cast<std::uint8_t>(body.size())};
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

// Builds an unencrypted record with version 3, 3 and a two-byte length. The casts keep only the
// low 16 bits of the size, so a body must stay below 65536 bytes.
Bytes plain_record(std::uint8_t type, const Bytes& body) {
  Bytes r = {type, 3, 3, static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size())};
  r.insert(r.end(), body.begin(), body.end());
  return r;
}

Bytes tls13_handshake_concat(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Taking a by value leaves the caller's vector as it was, so growing a buffer is written out =
// append(out, more).
Bytes append(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// ServerPlan: how the scripted server answers; the hooks bend it into every
// refusal.
struct ServerPlan {
  // The tests set these fields with designated initialisers, which C++ requires in declaration
  // order, so moving a field breaks the case tables.
  Tls13Suite suite = Tls13Suite::Aes128GcmSha256;
  // This changes only the code written in the ServerHello. The keys still follow suite, which lets
  // a case announce 0x1304 without any key schedule for it.
  std::uint16_t suite_code = 0;  // 0: the suite's own code
  std::uint16_t group = kGroupX25519;
  // The server still makes its share in group, so setting this sends a key of one group under the
  // label of another.
  std::uint16_t announced_group = 0;  // 0: `group`
  bool echo_session_id = true;
  std::string leaf = "leaf";  // fixture base name: <leaf>.der, <leaf>.key
  std::uint16_t scheme = 0x0403;
  // Naming another fixture key gives a well-formed signature that does not belong to the leaf
  // certificate.
  std::string signing_key{};  // empty: <leaf>.key
  bool certificate_request = false;
  // The client has to repeat these bytes in its empty Certificate, which
  // WritesExactlyTheSequenceAndFlushesTwice compares byte by byte.
  Bytes request_context = {0x01, 0x02, 0x03};
  // Masks the first flight record only; the ones after it go out as they were sealed.
  bool mask_first = false;
  bool record_per_message = false;
  // Puts the ticket into the last plaintext, behind the Finished and in the same record.
  bool ticket_with_finished = false;
  // These records come before the ServerHello and the next field's before the encrypted flight.
  // The client counts both against one limit: 20 + 12 passes and 20 + 13 is refused.
  unsigned ccs_before_hello = 0;
  unsigned ccs_in_flight = 0;
  // Edits the flight's messages (EE, [CR], Certificate, CV, Finished) after
  // they are computed.
  std::function<void(std::vector<Bytes>&)> edit_flight{};
  // Edits the records' plaintexts (content type and data) before sealing.
  std::function<void(std::vector<std::pair<std::uint8_t, Bytes>>&)> edit_plaintexts{};
  // Edits the sealed flight records (after masking).
  std::function<void(std::vector<Bytes>&)> edit_records{};
  // The certificate sent after the leaf; empty: the fixture intermediate.
  Bytes intermediate{};
  // The server returns right after the ServerHello, and its end of the pipe goes away with its
  // coroutine.
  bool close_after_hello = false;
};

// ServerSaw: what the scripted server received.
struct ServerSaw {
  // Fields the server did not reach keep their defaults, because serve returns this value from its
  // early exits too.
  Tls13Random client_random{};
  Bytes client_hello;  // the message
  Bytes ccs;
  Bytes empty_certificate;  // the decrypted message, when one came
  // Stays false unless the client's last message matched the expected Finished byte for byte. The
  // refusal tests use that to show the client did not complete.
  bool client_finished_ok = false;
  Bytes client_app_secret;
  Bytes server_app_secret;
  Bytes wire_from_client;  // every byte the client wrote, in order
};

// The client's share for `group` in its ClientHello, its session id and random.
struct HelloView {
  Bytes session_id;
  Bytes share;
  Tls13Random random{};
};

HelloView view_hello(const Bytes& ch, std::uint16_t group) {
  HelloView v;
  ByteReader r(ch);
  ByteReader body, sid, suites, comp, exts;
  std::uint8_t type;
  std::uint16_t version;
  EXPECT_TRUE(r.read_u8(type) && r.read_u24_prefixed(body) && body.read_u16(version) && body.copy_bytes(v.random) &&
              body.read_u8_prefixed(sid) && body.read_u16_prefixed(suites) && body.read_u8_prefixed(comp) &&
              body.read_u16_prefixed(exts));
  // The id is copied out because the ServerHello has to echo it.
  v.session_id.assign(sid.rest().begin(), sid.rest().end());
  while (!exts.empty()) {
    std::uint16_t t;
    ByteReader data;
    if (!exts.read_u16(t) || !exts.read_u16_prefixed(data)) break;
    // Only key_share (51) matters here. Other extensions are already consumed with their data, so
    // skipping them keeps the reader on a boundary.
    if (t != 51) continue;
    ByteReader list;
    EXPECT_TRUE(data.read_u16_prefixed(list));
    while (!list.empty()) {
      std::uint16_t g;
      ByteReader key;
      if (!list.read_u16(g) || !list.read_u16_prefixed(key)) break;
      // If the client offers no share for the group, share stays empty and the caller gets no key
      // to work with.
      if (g == group) v.share.assign(key.rest().begin(), key.rest().end());
    }
  }
  return v;
}

Bytes tls13_handshake_server_hello(const ServerPlan& plan, const Bytes& session_id, const Bytes& share) {
  ByteWriter w;
  // Message type 2, ServerHello. The nested writers fill in each length once their content is
  // known, so the order of the calls is the order on the wire.
  w.put_u8(2);
  w.put_u24_prefixed([&](ByteWriter& b) {
    b.put_u16(0x0303);
    b.put_bytes(kServerRandom);
    // The alternative id has the usual 32 bytes but a different value, so the client can refuse it
    // only by comparing the content.
    b.put_u8_prefixed([&](ByteWriter& s) { s.put_bytes(plan.echo_session_id ? session_id : Bytes(32, 0x99)); });
    b.put_u16(plan.suite_code != 0 ? plan.suite_code : static_cast<std::uint16_t>(plan.suite));
    b.put_u8(0);
    b.put_u16_prefixed([&](ByteWriter& e) {
      e.put_u16(43);
      e.put_u16_prefixed([](ByteWriter& d) { d.put_u16(0x0304); });
      e.put_u16(51);
      e.put_u16_prefixed([&](ByteWriter& d) {
        // The label may differ from the group the share was made in. With group P-256 and
        // announced X25519, a 65-byte point goes out where 32 bytes are due.
        d.put_u16(plan.announced_group != 0 ? plan.announced_group : plan.group);
        d.put_u16_prefixed([&](ByteWriter& k) { k.put_bytes(share); });
      });
    });
  });
  return *w.finish();
}

Bytes certificate_message(const std::vector<Bytes>& ders) {
  ByteWriter w;
  // The zero is an empty request context, as a server's Certificate has. Each entry is then a
  // 24-bit length, the DER bytes and an empty 16-bit extension list.
  w.put_u8(0);
  w.put_u24_prefixed([&](ByteWriter& list) {
    for (const auto& der : ders) {
      list.put_u24_prefixed([&](ByteWriter& d) { d.put_bytes(der); });
      list.put_u16(0);
    }
  });
  return tls13_handshake_message(11, *w.finish());
}

Bytes cv_content(Tls13Suite suite, const Bytes& transcript) {
  // Builds the bytes a TLS 1.3 server signs: 64 spaces, the context string, a zero byte and the
  // transcript hash. With a SHA-256 suite that is 64 + 33 + 1 + 32 = 130 bytes, with SHA-384 it is
  // 146.
  Bytes content(64, 0x20);
  const std::string context = "TLS 1.3, server CertificateVerify";
  content.insert(content.end(), context.begin(), context.end());
  content.push_back(0);
  const auto hash = tls13_hash(suite, transcript);
  content.insert(content.end(), hash.bytes().begin(), hash.bytes().end());
  return content;
}


// serve runs the scripted server over `s`.
asio::awaitable<ServerSaw> serve(common::ProxyStream& s, ServerPlan plan) {
  ServerSaw saw;
  try {
    // The client sends its ClientHello and ChangeCipherSpec before it waits for an answer, so two
    // records can be read up front. A client that breaks off earlier makes the server return what
    // it has.
    auto ch_record = co_await tls13_read_record(s);
    auto ccs_record = co_await tls13_read_record(s);
    if (!ch_record || !*ch_record || !ccs_record || !*ccs_record) co_return saw;
    saw.wire_from_client = tls13_handshake_concat({**ch_record, **ccs_record});
    // The 5-byte record header is dropped, since the transcript covers handshake messages and not
    // the records around them.
    saw.client_hello.assign((*ch_record)->begin() + 5, (*ch_record)->end());
    saw.ccs = **ccs_record;
    const auto hello = view_hello(saw.client_hello, plan.group);
    saw.client_random = hello.random;

    // The server makes a fresh share in the plan's group and combines it with the client's public
    // key for that group, so both sides reach the same secret only if the client used the matching
    // private part.
    auto share = tls13_new_key_share(plan.group);
    auto shared = tls13_key_share_secret(*share, hello.share);
    EXPECT_TRUE(shared);
    const Bytes sh = tls13_handshake_server_hello(plan, hello.session_id, share->public_key);
    Bytes out;
    // These records go in front of the ServerHello in the same write, so the client may find them
    // all in one read.
    for (unsigned i = 0; i < plan.ccs_before_hello; ++i) out = append(out, Bytes(kTls13ChangeCipherSpec.begin(), kTls13ChangeCipherSpec.end()));
    out = append(out, plain_record(22, sh));
    co_await common::write_all(s, asio::buffer(out));
    if (plan.close_after_hello) co_return saw;

    // The handshake secrets depend on the ClientHello and ServerHello messages only. The
    // ChangeCipherSpec records stay out of the transcript.
    Bytes transcript = tls13_handshake_concat({saw.client_hello, sh});
    auto secrets = tls13_derive_handshake_secrets(plan.suite, shared->bytes(), transcript);

    // The flight, each message computed over the transcript before it.
    std::vector<Bytes> flight = {tls13_handshake_message(8, {0, 0})};
    if (plan.certificate_request) {
      Bytes cr = {static_cast<std::uint8_t>(plan.request_context.size())};
      cr = append(cr, plan.request_context);
      cr = append(cr, {0, 4, 0, 0xd, 0, 0});  // an empty signature_algorithms
      flight.push_back(tls13_handshake_message(13, cr));
    }
    flight.push_back(certificate_message({test_signer::fixture_der(plan.leaf + ".der"),
                                          plan.intermediate.empty() ? test_signer::fixture_der("inter.der")
                                                                    : plan.intermediate}));
    // The signature covers the transcript up to and including the Certificate, so this must be
    // computed before the CertificateVerify is added to the flight.
    Bytes th = tls13_handshake_concat({transcript, tls13_handshake_concat(flight)});
    const auto key = test_signer::load_key(plan.signing_key.empty() ? plan.leaf + ".key" : plan.signing_key);
    const Bytes sig = test_signer::sign(key.get(), plan.scheme, cv_content(plan.suite, th));
    ByteWriter cv;
    cv.put_u16(plan.scheme);
    cv.put_u16_prefixed([&](ByteWriter& b) { b.put_bytes(sig); });
    flight.push_back(tls13_handshake_message(15, *cv.finish()));
    // The transcript is taken again because the Finished also covers the CertificateVerify just
    // added.
    th = tls13_handshake_concat({transcript, tls13_handshake_concat(flight)});
    const auto fin = tls13_finished_verify_data(plan.suite, secrets.server_handshake_traffic_secret.bytes(), th);
    flight.push_back(tls13_handshake_message(20, Bytes(fin.bytes().begin(), fin.bytes().end())));
    // The signature and the Finished are not recomputed after the edit. Flipping a bit or dropping
    // a message therefore leaves values that belong to the original flight.
    if (plan.edit_flight) plan.edit_flight(flight);
    transcript = tls13_handshake_concat({transcript, tls13_handshake_concat(flight)});

    std::vector<std::pair<std::uint8_t, Bytes>> plaintexts;
    // Both layouts carry the same message bytes. They differ in where the record boundaries fall,
    // which the client's message reassembly must not depend on.
    if (plan.record_per_message) {
      for (const auto& m : flight) plaintexts.emplace_back(22, m);
    } else {
      plaintexts.emplace_back(22, tls13_handshake_concat(flight));
    }
    const Bytes ticket = tls13_handshake_message(4, Bytes(20, 0x7e));
    // The transcript was closed above, so the ticket does not enter the application secrets. A
    // client that hashed it would derive different ones.
    if (plan.ticket_with_finished) plaintexts.back().second = append(plaintexts.back().second, ticket);
    if (plan.edit_plaintexts) plan.edit_plaintexts(plaintexts);
    std::vector<Bytes> records;
    // Sealing follows the sending order because TLS 1.3 forms the nonce from the record's sequence
    // number. Edits that insert or move content therefore have to happen on the plaintexts, before
    // this loop.
    for (const auto& [type, data] : plaintexts)
      records.push_back(*tls13_seal_record(secrets.server_handshake_keys, type, data));
    // The mask is put on with the function that takes it off, so applying it twice must give the
    // sealed record back. It runs before edit_records, whose edits see the masked bytes.
    if (plan.mask_first) records[0] = restls_unmask_record(records[0], kMaskKey, kServerRandom, false).first;
    if (plan.edit_records) plan.edit_records(records);
    // Inserted last, so these plain records are neither sealed nor masked, and records[0] in the
    // steps above is still the first encrypted one.
    for (unsigned i = 0; i < plan.ccs_in_flight; ++i)
      records.insert(records.begin(), Bytes(kTls13ChangeCipherSpec.begin(), kTls13ChangeCipherSpec.end()));
    const Bytes flight_wire = tls13_handshake_concat(records);
    co_await common::write_all(s, asio::buffer(flight_wire));

    // The client's answer: [empty Certificate], Finished.
    const auto app_th = tls13_hash(plan.suite, transcript);
    // Application secrets use the hash up to the server's Finished. It is taken before the loop
    // below, which may append the client's empty Certificate to the transcript.
    const auto c_ap = tls13_derive_secret(plan.suite, secrets.master_secret.bytes(), "c ap traffic", app_th.bytes());
    const auto s_ap = tls13_derive_secret(plan.suite, secrets.master_secret.bytes(), "s ap traffic", app_th.bytes());
    saw.client_app_secret.assign(c_ap.bytes().begin(), c_ap.bytes().end());
    saw.server_app_secret.assign(s_ap.bytes().begin(), s_ap.bytes().end());
    for (;;) {
      auto record = co_await tls13_read_record(s);
      // A client that refuses the flight ends its stream, and the server then returns here with
      // client_finished_ok still false.
      if (!record || !*record) co_return saw;
      saw.wire_from_client = append(saw.wire_from_client, **record);
      Bytes bytes = **record;
      // The header is handed over apart from the body because TLS 1.3 authenticates those five
      // bytes as additional data.
      auto opened = tls13_open_record(secrets.client_handshake_keys, std::span(bytes).first<5>(),
                                      std::span(bytes).subspan(5));
      if (!opened) co_return saw;
      const Bytes m(opened->data.begin(), opened->data.end());
      // Type 11 is the client's Certificate. It joins the transcript, since the Finished that
      // follows must cover it, and the loop goes on to the next record.
      if (m[0] == 11) {
        saw.empty_certificate = m;
        transcript = append(transcript, m);
        continue;
      }
      const auto want = tls13_finished_verify_data(plan.suite, secrets.client_handshake_traffic_secret.bytes(), transcript);
      // The whole message is compared, header included, so extra bytes in the client's last record
      // fail as well.
      saw.client_finished_ok = m == tls13_handshake_message(20, Bytes(want.bytes().begin(), want.bytes().end()));
      co_return saw;
    }
  } catch (const common::IoError&) {
    // A client that gives up drops its end, which can make a write here throw. What was seen so
    // far is still returned, so the test can examine it.
    co_return saw;
  }
}

Tls13ClientParams client_params() {
  // These defaults let the handshake with a default ServerPlan complete. Tests change a few
  // fields, so a refusal can be traced to that change.
  Tls13ClientParams p;
  p.server_name = test::kFixtureHost;
  p.verify_host = test::kFixtureHost;
  // The fixture chain ends in this test CA. Without it verification fails, as the case with only
  // the built-in roots shows.
  p.policy.additional_roots = {test::TlsFixtures::get().read("ca.der")};
  p.client_random.fill(0x21);
  p.session_id.fill(0x5a);
  p.suites = {0x1301, 0x1302, 0x1303};
  // Real shares with private parts are needed here, because the client must compute the shared
  // secret for whichever group the server picks.
  for (const std::uint16_t g : {kGroupX25519, kGroupSecp256r1, kGroupSecp384r1}) p.key_shares.push_back(*tls13_new_key_share(g));
  return p;
}

using Tls13HandshakeOutcome = std::expected<Tls13HandshakeResult, common::TransportError>;

// co_spawn needs a result that can be made empty; a handshake result cannot.
asio::awaitable<std::optional<Tls13HandshakeOutcome>> optional_of(asio::awaitable<Tls13HandshakeOutcome> op) { co_return co_await std::move(op); }

// Runs both sides on the single io_ context, so client and server take turns at their awaits and
// no locking is needed.
class Tls13Handshake : public test::AsyncTest {
 protected:
  // handshake runs the client against the scripted server; the server runs
  // to its end too (it sees the client's end of stream when the client fails).
  std::pair<Tls13HandshakeOutcome, ServerSaw> handshake(ServerPlan plan, Tls13ClientParams params = client_params()) {
    auto [client, server] = test::make_pipe();
    // The stream and the plan are parameters, so they live in the coroutine's frame. The lambda
    // captures nothing, since captures would dangle once the lambda object is gone. When the frame
    // ends, the stream is destroyed and the client sees the end.
    auto run_server = [](std::unique_ptr<test::PipeStream> s, ServerPlan plan) -> asio::awaitable<ServerSaw> {
      co_return co_await serve(*s, std::move(plan));
    };
    std::optional<ServerSaw> saw;
    // This only schedules the server; it runs while io_ is driven below. An exception it throws
    // comes out of that run call and fails the test.
    asio::co_spawn(io_, run_server(std::move(server), std::move(plan)), [&](std::exception_ptr e, ServerSaw s) {
      if (e) std::rethrow_exception(e);
      saw = std::move(s);
    });
    // The wrapper puts the outcome in an optional, because co_spawn needs a result type with an
    // empty state.
    auto outcome = run(optional_of(tls13_client_handshake(std::move(client), std::move(params))));
    // The client can finish before the server has read its last record, so io_ is driven until saw
    // is set. If no handler is left to run, the server waits for something that will not come, and
    // the throw replaces an endless loop.
    while (!saw)
      if (io_.run_one() == 0) throw std::logic_error("the scripted server stalled");
    return {std::move(*outcome), std::move(*saw)};
  }
};

TEST_F(Tls13Handshake, CompletesWithEveryKindOfServer) {
  struct Case {
    const char* name;
    ServerPlan plan;
  };
  // Each row changes what its name says and keeps the other defaults. The last row sends 20 + 12 =
  // 32 ChangeCipherSpec records, the highest count accepted; the Refusals table has the row with
  // 33.
  const Case cases[] = {
      {"AES-128-GCM, X25519, ECDSA P-256", {}},
      {"AES-256-GCM", {.suite = Tls13Suite::Aes256GcmSha384}},
      {"ChaCha20-Poly1305", {.suite = Tls13Suite::Chacha20Poly1305Sha256}},
      {"P-256 share", {.group = kGroupSecp256r1}},
      {"P-384 share", {.suite = Tls13Suite::Aes256GcmSha384, .group = kGroupSecp384r1}},
      {"RSA-PSS SHA-256", {.leaf = "leaf_rsa", .scheme = 0x0804}},
      {"RSA-PSS SHA-384", {.leaf = "leaf_rsa", .scheme = 0x0805}},
      {"RSA-PSS SHA-512", {.leaf = "leaf_rsa", .scheme = 0x0806}},
      {"ECDSA P-384", {.leaf = "leaf_p384", .scheme = 0x0503}},
      {"Ed25519", {.leaf = "leaf_ed25519", .scheme = 0x0807}},
      {"a record per message", {.record_per_message = true}},
      {"32 ChangeCipherSpec records in all", {.ccs_before_hello = 20, .ccs_in_flight = 12}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [result, saw] = handshake(c.plan);
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_TRUE(saw.client_finished_ok);
    EXPECT_EQ(result->suite, c.plan.suite);
    // The server derived its secrets from its own transcript, so equality shows that both sides
    // hashed the same messages and reached the same master secret.
    EXPECT_EQ(Bytes(result->client_keys.secret().begin(), result->client_keys.secret().end()), saw.client_app_secret);
    EXPECT_EQ(Bytes(result->server_keys.secret().begin(), result->server_keys.secret().end()), saw.server_app_secret);
    // The application keys must come back unused: the Finished went out under the handshake keys
    // and does not advance this counter.
    EXPECT_EQ(result->client_keys.sequence(), 0u);
    EXPECT_EQ(result->server_random, kServerRandom);
    EXPECT_FALSE(result->server_masked);
    EXPECT_TRUE(result->leftover.empty());
    EXPECT_TRUE(saw.empty_certificate.empty());
    EXPECT_TRUE(result->stream);
  }
}

TEST_F(Tls13Handshake, WritesExactlyTheSequenceAndFlushesTwice) {
  for (const bool request : {false, true}) {
    SCOPED_TRACE(request);
    auto [result, saw] = handshake({.certificate_request = request});
    ASSERT_TRUE(result) << result.error().display();
    ASSERT_TRUE(saw.client_finished_ok);
    // The result owns the stream as its base type. The cast gets back to the pipe and its write
    // counters.
    auto* pipe = dynamic_cast<test::PipeStream*>(result->stream.get());
    ASSERT_NE(pipe, nullptr);
    EXPECT_EQ(pipe->flush_count(), 2u);  // after the ChangeCipherSpec, after the Finished
    // Nothing the client wrote is left unread: the total it counted equals what the server
    // collected.
    EXPECT_EQ(pipe->bytes_written(), saw.wire_from_client.size());
    EXPECT_EQ(saw.ccs, Bytes(kTls13ChangeCipherSpec.begin(), kTls13ChangeCipherSpec.end()));
    // The record that ends the wire is the Finished the result kept.
    const auto& fin = result->client_finished_record;
    ASSERT_GE(saw.wire_from_client.size(), fin.size());
    // Compares the tail of the wire with the kept record, which shows that the result holds the
    // sealed bytes as sent.
    EXPECT_TRUE(std::equal(fin.begin(), fin.end(), saw.wire_from_client.end() - static_cast<std::ptrdiff_t>(fin.size())));
    // ClientHello record, ChangeCipherSpec, [empty Certificate], Finished.
    const std::size_t hello_record = 5 + saw.client_hello.size();
    // Header 5, then the message with its 4-byte header, context length 1, context 3 and empty
    // list length 3, then 1 byte of inner content type and a 16-byte tag: 5 + 11 + 1 + 16 = 33.
    const std::size_t empty_cert_record = request ? 5 + (4 + 1 + 3 + 3) + 1 + 16 : 0;
    EXPECT_EQ(saw.wire_from_client.size(), hello_record + 6 + empty_cert_record + fin.size());
    // The body is 7 bytes: context length 3, the context 1, 2, 3 from the plan, and a zero 24-bit
    // list length.
    EXPECT_EQ(saw.empty_certificate, request ? (Bytes{11, 0, 0, 7, 3, 1, 2, 3, 0, 0, 0}) : Bytes{});
  }
}

TEST_F(Tls13Handshake, MaskedAndUnmaskedFirstRecords) {
  for (const bool masked : {false, true}) {
    for (const bool per_message : {false, true}) {
      SCOPED_TRACE(std::to_string(masked) + std::to_string(per_message));
      auto params = client_params();
      // The key is given in all four rounds, so the client has to find out by itself whether the
      // first record is masked and report it in server_masked.
      params.mask_key = kMaskKey;
      auto [result, saw] = handshake({.mask_first = masked, .record_per_message = per_message}, std::move(params));
      ASSERT_TRUE(result) << result.error().display();
      EXPECT_TRUE(saw.client_finished_ok);
      EXPECT_EQ(result->server_masked, masked);
    }
  }
  // Without a mask key a masked record does not open.
  auto [result, saw] = handshake({.mask_first = true});
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().text().starts_with("tls13: open: ")) << result.error().text();
}

TEST_F(Tls13Handshake, TicketAfterFinishedIsLeftOver) {
  auto [result, saw] = handshake({.ticket_with_finished = true});
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_TRUE(saw.client_finished_ok);
  // The leftover is the complete ticket message with its header, 24 bytes. The caller must process
  // it before reading further records.
  EXPECT_EQ(result->leftover, tls13_handshake_message(4, Bytes(20, 0x7e)));
}

TEST_F(Tls13Handshake, CallerHooks) {
  auto params = client_params();
  Bytes seen_hello, seen_server_hello;
  params.client_random_from_hello = [&](std::span<const std::uint8_t> m) {
    seen_hello.assign(m.begin(), m.end());
    Tls13Random r;
    // The random is made from the message length, so the test can predict it later without sharing
    // state with the hook.
    r.fill(static_cast<std::uint8_t>(m.size()));
    return r;
  };
  params.check_server_hello = [&](std::span<const std::uint8_t> m) -> std::expected<void, common::TransportError> {
    seen_server_hello.assign(m.begin(), m.end());
    return {};
  };
  auto [result, saw] = handshake({}, std::move(params));
  ASSERT_TRUE(result) << result.error().display();
  // The function saw the message with a zero random, and the random it gave went out.
  Bytes zeroed = saw.client_hello;
  // Puts zeros where the sent random is, which gives back the message as it was when the hook ran.
  std::fill_n(zeroed.begin() + kTls13RandomOffset, 32, 0);
  EXPECT_EQ(seen_hello, zeroed);
  Tls13Random want;
  want.fill(static_cast<std::uint8_t>(saw.client_hello.size()));
  EXPECT_EQ(saw.client_random, want);
  // 38 is the 4-byte message header, 2 bytes of version and 32 of random, so the hook gets more
  // than that. The first byte being 2 shows that the record header is not included.
  ASSERT_GT(seen_server_hello.size(), 38u);
  EXPECT_EQ(seen_server_hello[0], 2);

  auto refusing = client_params();
  // The hook's own error must reach the caller unchanged, without a prefix from the handshake.
  refusing.check_server_hello = [](std::span<const std::uint8_t>) -> std::expected<void, common::TransportError> {
    return std::unexpected(common::TransportError::tls("jls: authentication failed"));
  };
  auto [refused, saw2] = handshake({}, std::move(refusing));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "jls: authentication failed");
}

TEST_F(Tls13Handshake, CertificatePolicies) {
  struct Case {
    const char* name;
    std::function<void(Tls13ClientParams&)> change;
    std::string error;  // empty: completes; a prefix ending in ": " or exact
    common::TransportError::Kind kind = common::TransportError::Kind::Tls;
  };
  // A pin is the SHA-256 of the whole DER certificate, not of its public key.
  const auto pin = [](const char* fixture) {
    const Bytes der = test_signer::fixture_der(fixture);
    CertPin p;
    SHA256(der.data(), der.size(), p.data());
    return p;
  };
  // A leaf pin replaces the root and name checks. An intermediate pin serves as the trust anchor
  // for the chain, and the name still counts. A pin is checked even when skip_cert_verify is set.
  const Case cases[] = {
      {"additional root", [](auto&) {}, ""},
      {"built-in roots only", [](auto& p) { p.policy.additional_roots.clear(); },
       "tls13: certificate verification failed: "},
      {"wrong verify name", [](auto& p) { p.verify_host = "other.test"; }, "tls13: certificate verification failed: "},
      {"skip", [](auto& p) { p.policy.additional_roots.clear(); p.policy.skip_cert_verify = true; }, ""},
      {"leaf pin, wrong name, no roots", [&](auto& p) {
         // With no root and a foreign name, ordinary verification would fail, so only the pin can
         // make this row complete.
         p.policy.additional_roots.clear();
         p.verify_host = "other.test";
         p.policy.cert_pin = pin("leaf.der");
       }, ""},
      {"intermediate pin", [&](auto& p) { p.policy.additional_roots.clear(); p.policy.cert_pin = pin("inter.der"); }, ""},
      {"intermediate pin, wrong name", [&](auto& p) {
         p.policy.cert_pin = pin("inter.der");
         p.verify_host = "other.test";
       }, "tls13: pinned CA did not verify the chain: "},
      {"pin on nothing sent, even with skip", [&](auto& p) {
         // The server sends the leaf and the intermediate but not ca.der, so this pin matches no
         // certificate received. Skipping verification must not hide that.
         p.policy.skip_cert_verify = true;
         p.policy.cert_pin = pin("ca.der");
       }, "tls13: certificate fingerprint mismatch"},
      {"bad additional root", [](auto& p) { p.policy.additional_roots = {"not DER"}; },
       "additional_roots: invalid CA cert (boring): ", common::TransportError::Kind::Config},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto params = client_params();
    c.change(params);
    auto [result, saw] = handshake({}, std::move(params));
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error().display();
      EXPECT_TRUE(saw.client_finished_ok);
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), c.kind);
    if (c.error.ends_with(": "))
      EXPECT_TRUE(result.error().text().starts_with(c.error)) << result.error().text();
    else
      EXPECT_EQ(result.error().text(), c.error);
    // A client that refuses the certificate must not have sent a valid Finished either.
    EXPECT_FALSE(saw.client_finished_ok);
  }
}

TEST_F(Tls13Handshake, Refusals) {
  // One application data record before the flight's.
  const auto app_data_first = [](std::vector<std::pair<std::uint8_t, Bytes>>& p) { p.insert(p.begin(), {23, {'x'}}); };
  struct Case {
    const char* name;
    ServerPlan plan;
    std::function<void(Tls13ClientParams&)> change;
    std::string error;  // exact, or a prefix ending in ": "
  };
  // The edits count positions in a default flight: EncryptedExtensions, Certificate,
  // CertificateVerify, Finished. So end() - 2 is the CertificateVerify, and begin() + 2 is the
  // place right after the Certificate. The short Finished drops the 4-byte header and the last
  // byte, leaving 31 of 32 bytes under a header that is correct for them.
  const Case cases[] = {
      {"session id not echoed", {.echo_session_id = false}, {}, "tls13: server did not echo the session_id"},
      {"unoffered suite", {.suite = Tls13Suite::Chacha20Poly1305Sha256}, [](auto& p) { p.suites = {0x1301, 0x1302}; },
       "tls13: server chose an unoffered cipher suite 0x1303"},
      {"unsupported suite offered and chosen", {.suite_code = 0x1304}, [](auto& p) { p.suites.push_back(0x1304); },
       "tls13: unsupported cipher suite 0x1304"},
      {"unoffered group", {.announced_group = 25}, {}, "tls13: unoffered key_share group"},
      {"bad X25519 share", {.group = kGroupSecp256r1, .announced_group = kGroupX25519}, {}, "tls13: bad X25519 share"},
      {"33 ChangeCipherSpec records in all", {.ccs_before_hello = 20, .ccs_in_flight = 13}, {},
       "restls: too many CCS records in server flight"},
      {"end after the ServerHello", {.close_after_hello = true}, {}, "tls13: EOF in server flight"},
      {"alert in the flight",
       {.edit_records = [](std::vector<Bytes>& r) { r.insert(r.begin(), plain_record(21, {2, 40})); }},
       {}, "tls13: unexpected record type 21 in server flight"},
      {"application data first", {.edit_plaintexts = app_data_first}, {}, "tls13: unexpected mid-flight record"},
      {"application data first, mask key given", {.edit_plaintexts = app_data_first},
       [](auto& p) { p.mask_key = kMaskKey; }, "tls13: unexpected early application data"},
      {"masked application data first", {.mask_first = true, .edit_plaintexts = app_data_first},
       [](auto& p) { p.mask_key = kMaskKey; }, "tls13: masked record was not handshake data"},
      {"application data mid-flight",
       {.record_per_message = true,
        .edit_plaintexts = [](auto& p) { p.insert(p.begin() + 1, {23, {'x'}}); }},
       [](auto& p) { p.mask_key = kMaskKey; }, "tls13: unexpected mid-flight record"},
      {"a record that opens neither way", {.edit_records = [](std::vector<Bytes>& r) { r[0].back() ^= 1; }},
       [](auto& p) { p.mask_key = kMaskKey; }, "tls13: open: "},
      {"Finished without CertificateVerify",
       {.edit_flight = [](std::vector<Bytes>& f) { f.erase(f.end() - 2); }}, {},
       "tls13: Finished before complete server flight"},
      {"Finished without Certificate",
       {.edit_flight = [](std::vector<Bytes>& f) { f = {f.front(), f.back()}; }}, {},
       "tls13: Finished before complete server flight"},
      {"NewSessionTicket before Finished",
       {.edit_flight = [](std::vector<Bytes>& f) { f.insert(f.end() - 1, tls13_handshake_message(4, {1})); }}, {},
       "tls13: unexpected handshake message 4"},
      {"EncryptedExtensions after Certificate",
       {.edit_flight = [](std::vector<Bytes>& f) { f.insert(f.begin() + 2, f.front()); }}, {}, "tls13: duplicate EE"},
      {"CertificateRequest after Certificate",
       {.edit_flight = [](std::vector<Bytes>& f) { f.insert(f.begin() + 2, tls13_handshake_message(13, {0, 0, 0})); }}, {},
       "restls: unexpected CR"},
      {"wrong Finished",
       {.edit_flight = [](std::vector<Bytes>& f) { f.back().back() ^= 1; }}, {}, "tls13: server Finished mismatch"},
      {"short Finished",
       {.edit_flight = [](std::vector<Bytes>& f) { f.back() = tls13_handshake_message(20, Bytes(f.back().begin() + 4, f.back().end() - 1)); }},
       {}, "tls13: server Finished mismatch"},
      {"CertificateVerify by another key", {.signing_key = "ip.key"}, {}, "tls13: CertificateVerify mismatch"},
      {"CertificateVerify with PKCS #1 v1.5", {.leaf = "leaf_rsa", .scheme = 0x0401}, {},
       "restls: CV scheme 0x0401 unoffered or illegal in TLS 1.3"},
      {"over 1 MiB of unfinished flight",
       {.record_per_message = true,
        .edit_plaintexts =
            [](auto& p) {
              // Keeps only the EncryptedExtensions, so the oversized Certificate comes where a
              // Certificate is allowed.
              p.resize(1);
              const Bytes head = {11, 0x20, 0, 0};  // a Certificate of 2 MiB
              // 16000 bytes stay below the 16384-byte limit for a record's plaintext, so record
              // size is not what gets refused.
              p.emplace_back(22, append(head, Bytes(16000, 0)));
              // With the record above this makes 4 + 67 * 16000 = 1,072,004 bytes, over 1 MiB
              // (1,048,576) but short of the announced 2 MiB. The message stays incomplete, so the
              // client has to stop on the amount it buffers.
              for (int i = 0; i < 66; ++i) p.emplace_back(22, Bytes(16000, 0));
            }},
       {}, "tls13: server flight too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto params = client_params();
    // Many rows leave change empty, and calling an empty std::function throws.
    if (c.change) c.change(params);
    auto [result, saw] = handshake(c.plan, std::move(params));
    ASSERT_FALSE(result) << "completed";
    EXPECT_EQ(result.error().kind(), common::TransportError::Kind::Tls);
    if (c.error.ends_with(": "))
      EXPECT_TRUE(result.error().text().starts_with(c.error)) << result.error().text();
    else
      EXPECT_EQ(result.error().text(), c.error);
    EXPECT_FALSE(saw.client_finished_ok);
  }
}

TEST_F(Tls13Handshake, ParseOnlySkipsTheChecksButNotTheParse) {
  // A CertificateVerify by another key and a wrong name pass with parse-only.
  auto params = client_params();
  params.parse_only = true;
  // Without the test CA the fixture chain cannot be verified, so completing shows that chain
  // verification was skipped along with the signature check.
  params.policy.additional_roots.clear();
  auto [result, saw] = handshake({.signing_key = "ip.key"}, std::move(params));
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_TRUE(saw.client_finished_ok);

  // A certificate that does not parse fails either way, with its own text.
  for (const bool parse_only : {true, false}) {
    SCOPED_TRACE(parse_only);
    auto garbled = client_params();
    garbled.parse_only = parse_only;
    // The leaf stays valid and only the second certificate is garbage, so the parser has to look
    // at the whole list. The two modes reach it by different routes, hence the two texts below.
    auto [bad, saw2] = handshake({.intermediate = Bytes(40, 0x30)}, std::move(garbled));
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().text().starts_with(parse_only ? "tls13: malformed certificate: " : "tls13: chain DER: "))
        << bad.error().text();
    EXPECT_FALSE(saw2.client_finished_ok);
  }
}

TEST_F(Tls13Handshake, StreamFailuresAreIoErrors) {
  // The stream stops accepting bytes after 10, which falls inside the ClientHello record, so the
  // failure comes from the opening write.
  auto [client, server] = test::make_pipe(test::PipeOptions{.fault = test::PipeFault::write_zero_after(10)});
  auto result = *run(optional_of(tls13_client_handshake(std::move(client), client_params())));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), common::TransportError::Kind::Io);
  // The original I/O error must stay reachable inside the transport error, with its kind intact.
  EXPECT_EQ(result.error().io_error().kind(), common::IoErrorKind::WriteZero);

  auto [client2, server2] = test::make_pipe();
  // The server answers with half a record and ends.
  run(test::write_all(*server2, plain_record(22, Bytes(50, 2))));
  server2->reset();
  auto cut = *run(optional_of(tls13_client_handshake(std::move(client2), client_params())));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind(), common::TransportError::Kind::Io);
}

TEST_F(Tls13Handshake, CancellingDropsTheStream) {
  auto [client, server] = test::make_pipe();
  asio::cancellation_signal cancel;
  bool ended = false;
  // The coroutine owns the client stream, so nothing in the test keeps it open. The handler is
  // bound to the slot, which is how the signal reaches the handshake.
  asio::co_spawn(io_, optional_of(tls13_client_handshake(std::move(client), client_params())),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, std::optional<Tls13HandshakeOutcome>) {
                   ended = true;
                 }));
  io_.poll();  // the ClientHello goes out; the handshake waits for the ServerHello
  ASSERT_FALSE(ended);
  // Emitting only requests the cancellation. The poll after it runs the pending handlers, so ended
  // can be checked only then.
  cancel.emit(asio::cancellation_type::terminal);
  io_.poll();
  ASSERT_TRUE(ended);
  // The client's end is gone: the server reads the hello, then the end of the stream.
  const auto wire = run(test::read_to_end(*server));
  // More bytes than the ChangeCipherSpec alone means that the hello had gone out before the
  // cancel. Reading to the end would not finish if the client's end were still open.
  EXPECT_GT(wire.size(), kTls13ChangeCipherSpec.size());
}

}  // namespace
}  // namespace vesk::transport
