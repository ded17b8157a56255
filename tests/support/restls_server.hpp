// RestlsServerStream: the restls server's side of the tagged record layer,
// for tests and benchmarks. Written from the wire format alone: it opens the
// client's tagged records (the first with the MAC prefix), answers every
// response request with at least one record, and seals what it is given in
// server tagged records of at most 16 KiB. Records that fail the tag are the
// client's cover records (close_notify, KeyUpdate) and are skipped.
#pragma once

#include <algorithm>
#include <cstring>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>

#include "common/async/mutex.hpp"
#include "common/stream/byte_queue.hpp"
#include "common/stream/proxy_stream.hpp"
#include "common/stream/record_io.hpp"
#include "common/stream/stream_io.hpp"
#include "transport/restls_script.hpp"
#include "transport/restls_wire.hpp"

namespace vesk::test {

struct RestlsServerOptions {
  transport::RestlsKeys keys;
  bool tls12 = false;
  // TLS 1.2: the server's records carry no explicit nonce.
  bool records_without_nonce = false;
  std::vector<std::uint8_t> mac_prefix;
  // Records sent for a response request of count 0 and per requested one.
  std::size_t min_answer = 1;
  // When not 0, every this many data records ask the client for 1 to 3
  // answers.
  std::size_t ask_every = 0;
};

class RestlsServerStream final : public common::ProxyStream {
 public:
  RestlsServerStream(common::BoxedStream inner, RestlsServerOptions opts)
      : inner_(std::move(inner)), opts_(std::move(opts)) {}

  // Client records seen: tagged, and skipped as cover records.
  std::uint64_t tagged_records() const { return read_counter_; }
  std::uint64_t cover_records() const { return cover_records_; }

  boost::asio::awaitable<std::size_t> read(boost::asio::mutable_buffer buf) override {
    if (buf.size() == 0) co_return 0;
    while (readable_.empty()) {
      const auto got = co_await common::read_tls_record(*inner_, record_, "restls-server", nullptr, nullptr, true);
      if (got == common::RecordRead::CleanEof) co_return 0;
      const std::span<const std::uint8_t> record(record_.buf.data(), record_.buf.size());
      const auto prefix = read_counter_ == 0 ? std::span<const std::uint8_t>(opts_.mac_prefix)
                                             : std::span<const std::uint8_t>{};
      const auto tagged = transport::restls_open_tagged(opts_.keys, transport::RestlsDirection::ClientToServer,
                                                        read_counter_, opts_.tls12, prefix, record);
      if (!tagged) {
        ++cover_records_;
        continue;
      }
      ++read_counter_;
      // Straight into the caller's buffer when it fits, saving a copy.
      const bool direct = readable_.empty() && tagged->data.size() <= buf.size();
      if (direct)
        std::memcpy(buf.data(), tagged->data.data(), tagged->data.size());
      else
        readable_.append(tagged->data);
      if (tagged->command == transport::kRestlsCommandRespond) {
        // Sealed under the write lock, so records leave in counter order;
        // after shutdown nothing more goes out.
        auto guard = co_await write_lock_.lock();
        if (!shut_) {
          const std::size_t n = std::max<std::size_t>(tagged->count, opts_.min_answer);
          answers_.clear();
          for (std::size_t i = 0; i < n; ++i) append_record(answers_, {});
          co_await common::write_all(*inner_, boost::asio::buffer(answers_));
        }
      }
      if (direct && !tagged->data.empty()) co_return tagged->data.size();
    }
    co_return readable_.take_into({static_cast<std::uint8_t*>(buf.data()), buf.size()});
  }

  boost::asio::awaitable<std::size_t> write(boost::asio::const_buffer buf) override {
    const std::span<const std::uint8_t> data(static_cast<const std::uint8_t*>(buf.data()), buf.size());
    if (data.empty()) co_return 0;
    auto guard = co_await write_lock_.lock();
    std::vector<std::uint8_t> out;
    for (std::size_t at = 0; at < data.size();) {
      const std::size_t n = std::min(data.size() - at, transport::kRestlsMaxRecordLen - overhead());
      std::optional<std::uint8_t> ask;
      if (opts_.ask_every != 0 && write_counter_ % opts_.ask_every == 0)
        ask = static_cast<std::uint8_t>(1 + write_counter_ % 3);
      append_record(out, data.subspan(at, n), ask);
      at += n;
    }
    co_await common::write_all(*inner_, boost::asio::buffer(out));
    co_return data.size();
  }

  boost::asio::awaitable<void> flush() override { co_await inner_->flush(); }
  boost::asio::awaitable<void> shutdown() override {
    auto guard = co_await write_lock_.lock();
    shut_ = true;
    co_await inner_->shutdown();
  }

  // seal: one server tagged record of `data`, asking for `count` answers
  // when set; advances the write counter.
  std::vector<std::uint8_t> seal(std::span<const std::uint8_t> data, std::optional<std::uint8_t> count = {}) {
    std::vector<std::uint8_t> out;
    append_record(out, data, count);
    return out;
  }
  common::ProxyStream& inner() { return *inner_; }

 private:
  bool nonce() const { return opts_.tls12 && !opts_.records_without_nonce; }
  std::size_t overhead() const { return nonce() ? transport::kRestlsOverhead12 : transport::kRestlsOverhead13; }

  void append_record(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> data,
                     std::optional<std::uint8_t> count = {}) {
    transport::RecordPlan plan;
    plan.data_len = data.size();
    plan.record_len = overhead() + data.size();
    plan.response = count.has_value();
    plan.response_count = count.value_or(0);
    const std::size_t at = out.size();
    out.resize(at + transport::restls_sealed_len(plan));
    transport::restls_seal_record_into(opts_.keys, transport::RestlsDirection::ServerToClient, plan, write_counter_++,
                                       data, nonce(), {}, std::span(out).subspan(at));
  }

  common::BoxedStream inner_;
  RestlsServerOptions opts_;
  common::RecordReadState record_;
  common::ByteQueue readable_;
  std::uint64_t read_counter_ = 0;
  std::uint64_t write_counter_ = 0;
  std::uint64_t cover_records_ = 0;
  std::vector<std::uint8_t> answers_;
  bool shut_ = false;
  common::AsyncMutex write_lock_;
};

}  // namespace vesk::test
