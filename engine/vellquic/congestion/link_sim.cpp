/*
 * Plays one bulk flow over a drop-tail bottleneck in simulated time, and supplies the RTT
 * estimator and the text summary that go with it. A queue of timed events drives the run: an event
 * moves the clock, its handler runs, and then the loop tries to send, which in turn schedules the
 * arrivals and timers that keep the run going. Acknowledgements and timer losses both end in
 * Report, which passes the batch to the extended interface and records the window. The simulator
 * reads no wall clock and draws random loss from a seeded generator.
 */
#include "engine/vellquic/congestion/link_sim.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <queue>
#include <random>

namespace corvane::vellquic::congestion::testing {

namespace {

using tarvo::quic::AckedPacketInfo;
using tarvo::quic::CongestionControl;
using tarvo::quic::CongestionControlEx;
using tarvo::quic::kMicrosecond;
using tarvo::quic::kMillisecond;
using tarvo::quic::LostPacketInfo;
using tarvo::quic::PacketNumber;

// Zero means "no wake pending" in wake_at_ and "not sent yet" in pacers such as bbr1's, so the
// clock must not begin there.
constexpr Time kStart = tarvo::quic::kSecond;  // keeps every time non-zero
// With 10 as the largest acknowledged, packets up to 7 count as lost at once, while 8 and 9 wait
// for the time threshold.
constexpr PacketNumber kPacketThreshold = 3;

enum class EventType { kArrive, kAck, kWake, kLossTimer, kPto };

// Ordered by time, then by seq, so events of the same instant run in the order they were scheduled
// and a run can be repeated.
struct Event {
  Time at;
  std::uint64_t seq;
  EventType type;
  // A packet number for kArrive and kAck, a timer generation for kPto, and 0 for the rest.
  PacketNumber pn;
  bool operator>(const Event& o) const { return at != o.at ? at > o.at : seq > o.seq; }
};

// The size is kept per packet because the datagram size can rise during a run; removal must
// subtract exactly what sending added.
struct Outstanding {
  Time sent_time;
  ByteCount size;
};

class Simulation {
 public:
  Simulation(CongestionControl& sender, const LinkConfig& config)
      : sender_(sender),
        ex_(sender.Extended()),
        config_(config),
        rng_(config.seed),
        size_(config.packet_size) {}

  // Callable once per object, since the result is moved out at the end. Needs measure_from below
  // duration, or the measured span is not positive.
  LinkResult Run() {
    sender_.SetRTTStatsProvider(&rtt_);
    Schedule(kStart, EventType::kWake, 0);
    Time end = kStart + config_.duration;
    bool raised = false;
    while (!events_.empty() && events_.top().at <= end) {
      Event e = events_.top();
      events_.pop();
      now_ = e.at;
      // The raise takes effect at the first event at or after its time, before that event's
      // handler runs.
      if (!raised && config_.raised_packet_size > 0 && now_ >= kStart + config_.raise_datagram_at) {
        raised = true;
        size_ = config_.raised_packet_size;
        sender_.SetMaxDatagramSize(size_);
      }
      switch (e.type) {
        case EventType::kArrive:
          Schedule(now_ + config_.one_way_delay, EventType::kAck, e.pn);
          break;
        case EventType::kAck:
          OnAck(e.pn);
          break;
        case EventType::kWake:
          wake_at_ = 0;
          break;
        case EventType::kLossTimer:
          OnLossTimer();
          break;
        case EventType::kPto:
          OnPto(e.pn);
          break;
      }
      // Tried after each event, since an acknowledgement, a loss or mere passing of time can open
      // the window or the pacing budget.
      TrySend();
    }
    Duration span = config_.duration - config_.measure_from;
    // Bytes times 8e9 over nanoseconds gives bits per second: 12,500,000 bytes in 5 s is 20
    // Mbit/s.
    result_.goodput_bps = static_cast<double>(acked_bytes_measured_) * 8e9 / static_cast<double>(span);
    result_.send_rate_bps = static_cast<double>(sent_bytes_measured_) * 8e9 / static_cast<double>(span);
    if (queue_samples_ > 0) result_.mean_queue_delay_ms = queue_delay_sum_ / queue_samples_ / 1e6;
    result_.max_queue_delay_ms = static_cast<double>(max_queue_delay_) / 1e6;
    if (result_.packets_sent > 0) {
      // Counts real drops on the link over the whole run, not the packets declared lost and not
      // just the measured span.
      result_.loss_fraction = static_cast<double>(result_.overflow_drops + result_.random_drops) /
                              static_cast<double>(result_.packets_sent);
    }
    return std::move(result_);
  }

 private:
  bool Measuring() const { return now_ >= kStart + config_.measure_from; }

  void Schedule(Time at, EventType type, PacketNumber pn) { events_.push(Event{at, seq_++, type, pn}); }

  void TrySend() {
    // The cap bounds the work at one instant should the sender keep allowing packets.
    for (int burst = 0; burst < 10000; ++burst) {
      if (!sender_.CanSend(bytes_in_flight_)) return;
      if (!sender_.HasPacingBudget(now_)) {
        Time next = sender_.TimeUntilSend(bytes_in_flight_);
        // A sender without budget may still name a time that has passed; stepping 10 us ahead
        // keeps the clock moving instead of waking at the same instant forever.
        if (next <= now_) next = now_ + 10 * kMicrosecond;
        if (next == tarvo::quic::kInfiniteTime) return;
        // Only an earlier wake is worth scheduling, which keeps duplicates from piling up in the
        // queue.
        if (wake_at_ == 0 || next < wake_at_) {
          wake_at_ = next;
          Schedule(next, EventType::kWake, 0);
        }
        return;
      }
      SendPacket();
    }
  }

  void SendPacket() {
    PacketNumber pn = next_pn_++;
    bytes_in_flight_ += size_;
    outstanding_[pn] = Outstanding{now_, size_};
    last_send_time_ = now_;
    sender_.OnPacketSent(now_, bytes_in_flight_, pn, size_, true);
    ++result_.packets_sent;
    if (Measuring()) sent_bytes_measured_ += size_;
    // Armed before the drop decisions: a dropped packet schedules no arrival, so only timers or
    // later acknowledgements can reveal its loss.
    ArmLossTimer();

    if (config_.loss > 0 && uniform_(rng_) < config_.loss) {
      ++result_.random_drops;
      return;
    }
    // Drop-tail queue in front of the bottleneck.
    Time serialize =
        static_cast<Time>(static_cast<double>(size_) * 8e9 / static_cast<double>(config_.rate_bps));
    Time start = std::max(now_, link_free_at_);
    // The queue is not stored but derived from how long the link stays busy. At 20 Mbit/s, 30 ms
    // of backlog is 75,000 bytes and a 1280-byte packet fits a 100,000-byte buffer; at 40 ms the
    // backlog is 100,000 bytes and the packet is dropped.
    ByteCount queued = static_cast<ByteCount>(static_cast<double>(start - now_) *
                                              static_cast<double>(config_.rate_bps) / 8e9);
    if (queued + size_ > config_.buffer_bytes) {
      ++result_.overflow_drops;
      return;
    }
    Duration wait = start - now_;
    if (Measuring()) {
      queue_delay_sum_ += static_cast<double>(wait);
      ++queue_samples_;
      max_queue_delay_ = std::max(max_queue_delay_, wait);
    }
    link_free_at_ = start + serialize;
    Schedule(link_free_at_ + config_.one_way_delay, EventType::kArrive, pn);
  }

  // 9/8 of the larger RTT figure, at least 1 ms: 40 ms gives 45 ms. Before the first sample the
  // bare path delay stands in.
  Duration LossDelay() const {
    Duration rtt = std::max(rtt_.SmoothedRTT(), rtt_.LatestRTT());
    if (rtt == 0) rtt = 2 * config_.one_way_delay;
    return std::max<Duration>(rtt * 9 / 8, kMillisecond);
  }

  Duration Pto() const {
    if (rtt_.SmoothedRTT() == 0) return 3 * 2 * config_.one_way_delay;
    return rtt_.PTO(false);
  }

  // Time-threshold timer for packets below the largest acknowledged, and a
  // probe time-out that sends one probe packet (RFC 9002) instead of
  // declaring anything lost.
  void ArmLossTimer() {
    // The map is ordered by packet number, so looking at the first entry is enough; handling its
    // timer or the next acknowledgement arms the following one.
    for (auto& [opn, o] : outstanding_) {
      if (opn >= largest_acked_) break;
      Schedule(o.sent_time + LossDelay(), EventType::kLossTimer, 0);
      break;
    }
    if (!outstanding_.empty()) {
      // Queued events can't be cancelled, so a new generation makes older kPto events void when
      // they surface in OnPto.
      ++pto_generation_;
      // Doubles with each unanswered probe, up to 64 times the base.
      Duration pto = Pto() << std::min(pto_count_, 6);
      Schedule(last_send_time_ + pto, EventType::kPto, pto_generation_);
    }
  }

  // The probe goes out without asking CanSend or the pacer, so a flow whose packets were all
  // dropped can still get going again; SendPacket arms the next time-out.
  void OnPto(PacketNumber generation) {
    if (generation != pto_generation_ || outstanding_.empty()) return;
    ++pto_count_;
    SendPacket();
  }

  // Call after the batch has left outstanding_, so that its first key is the oldest packet still
  // unresolved.
  void Report(ByteCount prior, std::span<const AckedPacketInfo> acked, std::span<const LostPacketInfo> lost) {
    if (ex_ != nullptr && (!acked.empty() || !lost.empty())) {
      ex_->OnCongestionEventEx(prior, now_, acked, lost);
      if (!outstanding_.empty()) ex_->OnPacketsLost(outstanding_.begin()->first);
    }
    if (!lost.empty()) ++result_.congestion_events;
    result_.windows.push_back(WindowSample{now_ - kStart, sender_.GetCongestionWindow()});
    if (config_.after_event) config_.after_event();
  }

  // The RTT is updated first because LossDelay depends on it. The sender then hears of losses
  // before the acknowledgement, both with the in-flight figure from before the event.
  void OnAck(PacketNumber pn) {
    auto it = outstanding_.find(pn);
    if (it == outstanding_.end()) return;  // already declared lost
    ByteCount prior = bytes_in_flight_;
    Outstanding packet = it->second;
    bool largest = pn > largest_acked_;
    largest_acked_ = std::max(largest_acked_, pn);
    if (largest) rtt_.UpdateRTT(now_ - packet.sent_time, 0, now_);
    pto_count_ = 0;
    if (largest) sender_.MaybeExitSlowStart();

    std::vector<LostPacketInfo> lost;
    Time lost_before = now_ - LossDelay();
    for (auto& [opn, o] : outstanding_) {
      if (opn >= largest_acked_) break;
      if (opn == pn) continue;
      if (opn <= largest_acked_ - kPacketThreshold || o.sent_time <= lost_before) {
        lost.push_back(LostPacketInfo{opn, o.size});
      }
    }
    for (const auto& l : lost) sender_.OnCongestionEvent(l.packet_number, l.bytes_lost, prior);
    sender_.OnPacketAcked(pn, packet.size, prior, now_);

    outstanding_.erase(it);
    bytes_in_flight_ -= packet.size;
    for (const auto& l : lost) {
      outstanding_.erase(l.packet_number);
      bytes_in_flight_ -= l.bytes_lost;
    }
    result_.declared_lost += lost.size();
    if (Measuring()) acked_bytes_measured_ += packet.size;
    AckedPacketInfo acked{pn, packet.size, 0, packet.sent_time};
    Report(prior, std::span<const AckedPacketInfo>(&acked, 1), lost);
    ArmLossTimer();
  }

  // Old timers need no cancelling: the cutoff is worked out afresh, and a timer that finds nothing
  // overdue returns without telling the sender.
  void OnLossTimer() {
    if (outstanding_.empty()) return;
    ByteCount prior = bytes_in_flight_;
    std::vector<LostPacketInfo> lost;
    Time cutoff = now_ - LossDelay();
    for (auto& [opn, o] : outstanding_) {
      if (opn >= largest_acked_) break;
      if (o.sent_time <= cutoff) lost.push_back(LostPacketInfo{opn, o.size});
    }
    if (lost.empty()) return;
    for (const auto& l : lost) sender_.OnCongestionEvent(l.packet_number, l.bytes_lost, prior);
    for (const auto& l : lost) {
      outstanding_.erase(l.packet_number);
      bytes_in_flight_ -= l.bytes_lost;
    }
    result_.declared_lost += lost.size();
    Report(prior, {}, lost);
    ArmLossTimer();
  }

  CongestionControl& sender_;
  CongestionControlEx* ex_;
  LinkConfig config_;
  FakeRttStats rtt_;
  std::mt19937_64 rng_;
  std::uniform_real_distribution<double> uniform_{0.0, 1.0};
  std::priority_queue<Event, std::vector<Event>, std::greater<>> events_;
  std::uint64_t seq_ = 0;
  Time now_ = kStart;
  Time wake_at_ = 0;
  Time last_send_time_ = 0;
  int pto_count_ = 0;
  PacketNumber pto_generation_ = 0;
  Time link_free_at_ = 0;
  ByteCount size_;
  PacketNumber next_pn_ = 0;
  // Starts at -1 because packet 0 is the first one sent and must count as a new largest.
  PacketNumber largest_acked_ = -1;
  ByteCount bytes_in_flight_ = 0;
  std::map<PacketNumber, Outstanding> outstanding_;
  ByteCount acked_bytes_measured_ = 0;
  ByteCount sent_bytes_measured_ = 0;
  double queue_delay_sum_ = 0;
  std::uint64_t queue_samples_ = 0;
  Duration max_queue_delay_ = 0;
  LinkResult result_;
};

}  // namespace

// After a first sample of 40 ms the deviation is 20 ms, so this gives 40 + 80 = 120 ms, or 145 ms
// with the default acknowledgement delay.
Duration FakeRttStats::PTO(bool include_max_ack_delay) const {
  Duration pto = smoothed_ + std::max<Duration>(4 * mean_dev_, kMillisecond);
  if (include_max_ack_delay) pto += max_ack_delay_;
  return pto;
}

// has_sample_ stays false, so the first real measurement replaces this guess outright instead of
// being averaged with it.
void FakeRttStats::SetInitialRTT(Duration rtt) {
  if (has_sample_) return;
  smoothed_ = rtt;
  latest_ = rtt;
  mean_dev_ = rtt / 2;
}

void FakeRttStats::UpdateRTT(Duration send_delta, Duration ack_delay, Time /*now*/) {
  if (send_delta <= 0) return;
  if (min_ == 0 || send_delta < min_) min_ = send_delta;
  Duration sample = send_delta;
  // The delay is taken off only if the rest stays at or above the minimum. With a minimum of 40
  // and a delay of 25, 70 becomes 45 but 60 stays 60.
  if (sample - min_ >= ack_delay) sample -= ack_delay;
  latest_ = sample;
  if (!has_sample_) {
    has_sample_ = true;
    smoothed_ = sample;
    mean_dev_ = sample / 2;
    return;
  }
  // Taken against the old average, so it must come before smoothed_ changes. Average 40, deviation
  // 20 and sample 48 give a deviation of 17 and an average of 41.
  Duration diff = smoothed_ > sample ? smoothed_ - sample : sample - smoothed_;
  mean_dev_ = (3 * mean_dev_ + diff) / 4;
  smoothed_ = (7 * smoothed_ + sample) / 8;
}

std::string LinkResult::Summary(const std::string& name, const LinkConfig& config) const {
  char buf[512];
  std::snprintf(buf, sizeof buf,
                "%s: link %.1f Mbit/s rtt %lld ms buffer %lld B loss %.1f%% seed %llu -> goodput %.2f Mbit/s "
                "(%.1f%% of link), send %.2f Mbit/s, queue delay mean %.1f ms max %.1f ms, dropped %.2f%% "
                "(overflow %llu, random %llu of %llu)",
                name.c_str(), static_cast<double>(config.rate_bps) / 1e6,
                static_cast<long long>(2 * config.one_way_delay / kMillisecond),
                static_cast<long long>(config.buffer_bytes), config.loss * 100,
                static_cast<unsigned long long>(config.seed), goodput_bps / 1e6,
                goodput_bps * 100 / static_cast<double>(config.rate_bps), send_rate_bps / 1e6,
                mean_queue_delay_ms, max_queue_delay_ms, loss_fraction * 100,
                static_cast<unsigned long long>(overflow_drops),
                static_cast<unsigned long long>(random_drops), static_cast<unsigned long long>(packets_sent));
  return buf;
}

LinkResult RunLink(tarvo::quic::CongestionControl& sender, const LinkConfig& config) {
  Simulation sim(sender, config);
  return sim.Run();
}

}  // namespace corvane::vellquic::congestion::testing
