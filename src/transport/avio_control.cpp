/*
 * Records one stop reason for a group of AVIO operations: cancellation, an owner deadline or a
 * per-operation budget. beginOperation arms a budget and endOperation rechecks it around each
 * blocking call. poll records a deadline that has passed, and throwIfStopped turns the stored
 * reason into an exception. The first reason recorded stays.
 */
#include "transport/avio_control.h"

#include <optional>

namespace vexlor::xs {

namespace {

constexpr const char* kDeadlineMessage = "Owned AVIO operation exceeded its deadline.";
constexpr std::int64_t kOwnerReason = 2;
constexpr std::int64_t kOperationReason = 3;

}  // namespace

AvioCancelled::AvioCancelled() : std::runtime_error("Owned AVIO operation was cancelled.") {}

AvioDeadlineExceeded::AvioDeadlineExceeded(bool outer, std::uint64_t deadline, const char* message)
    : std::runtime_error(message), outer_(outer), deadline_(deadline) {}

bool AvioControl::tryRecord(std::int64_t reason) {
    std::int64_t expected = 0;
    // Only a change from 0 succeeds, so a later cancel or deadline never replaces the first
    // reason.
    return state_.compare_exchange_strong(expected, reason, std::memory_order_acq_rel);
}

void AvioControl::beginOperation(std::int64_t budgetMs) {
    if (budgetMs < 1 || budgetMs > 10'000) {
        throw std::runtime_error("AVIO operation budget is outside 1..10000 ms.");
    }
    throwIfStopped();
    const std::optional<std::int64_t> deadline = checkedDeadlineNs(clock_->steadyNs(), budgetMs, kMaxDeadlineNs);
    if (!deadline) {
        throw std::runtime_error("AVIO clock exceeds its integer bound.");
    }
    operationDeadlineNs_.store(*deadline, std::memory_order_relaxed);
    // Polling right after arming catches an owner deadline that has already passed, so the call
    // fails before any I/O.
    poll();
    throwIfStopped();
}

void AvioControl::endOperation() {
    poll();
    throwIfStopped();
}

void AvioControl::throwIfStopped() const {
    const std::int64_t state = state_.load(std::memory_order_acquire);
    if (state == 0) {
        return;
    }
    if (state == 1) {
        throw AvioCancelled();
    }
    // A state of 4003 decodes as 4003 % 4 = 3, an operation budget, with 4003 / 4 = 1000 as its
    // deadline.
    throw AvioDeadlineExceeded(state % 4 == kOwnerReason, static_cast<std::uint64_t>(state / 4), kDeadlineMessage);
}

bool AvioControl::poll() {
    if (state_.load(std::memory_order_acquire) != 0) {
        return true;
    }
    const std::int64_t operation = operationDeadlineNs_.load(std::memory_order_relaxed);
    const std::int64_t owner = ownerDeadlineNs_.load(std::memory_order_relaxed);
    const std::int64_t now = clock_->steadyNs();
    std::int64_t reason = 0;
    if (owner != 0 && now >= owner) {
        // When both deadlines have passed, the earlier one is reported: an operation deadline of
        // 5000 under an owner deadline of 8000 records 5000 * 4 + 3 = 20003.
        reason = (operation != 0 && operation < owner) ? operation * 4 + kOperationReason : owner * 4 + kOwnerReason;
    } else if (operation != 0 && now >= operation) {
        reason = operation * 4 + kOperationReason;
    }
    if (reason == 0) {
        return false;
    }
    tryRecord(reason);
    return true;
}

void AvioControl::setOwnerDeadline(std::int64_t deadlineNs) {
    throwIfStopped();
    if (deadlineNs <= 0 || deadlineNs > kMaxDeadlineNs) {
        throw std::runtime_error("AVIO owner deadline exceeds its integer bound.");
    }
    if (deadlineNs <= clock_->steadyNs()) {
        // A failed record means another reason was already stored, and throwIfStopped reports that
        // one.
        if (tryRecord(deadlineNs * 4 + kOwnerReason)) {
            throw AvioDeadlineExceeded(true, static_cast<std::uint64_t>(deadlineNs),
                                       "Owned AVIO outer deadline is expired.");
        }
        throwIfStopped();
    }
    ownerDeadlineNs_.store(deadlineNs, std::memory_order_relaxed);
}

void AvioControl::cancel() { tryRecord(1); }

}  // namespace vexlor::xs
