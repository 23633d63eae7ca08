// SPDX-License-Identifier: BSD-2-Clause
#include "transfer/chunk_accounting.hpp"

#include "state/run_state.hpp"
#include "transfer/checksum.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <unistd.h>
#include <vector>

void add_to_checksum(std::span<const unsigned char> bytes) {
    run_state.checksum =
        checksum_update(run_state.checksum, bytes.data(), static_cast<std::int32_t>(bytes.size()));
}

// `length` is counted even when `seen` is empty because the kernel moved the bytes alone; only a
// run with FLAG_SUM reads `seen`.
void account_chunk(std::size_t length, std::span<const unsigned char> seen, bool with_dot) {
    if (has_flag(FLAG_SUM)) {
        add_to_checksum(seen);
    }
    run_state.byte_count += static_cast<std::int64_t>(length);
    if (with_dot) {
        std::fputc('.', stderr);
    }
}

namespace {

// 0 while the log hasn't failed; EPIPE here marks a reader gone.
int echo_log_error = 0;  // the log's first failure
bool echo_log_error_told = false;

// Keeps the log's first failure; the ones after it say nothing new. A log that the interrupt
// handler closed under the write failed by no fault of its own.
void note_echo_log_failure(int error) {
    if (echo_log_error != 0 || (error == EBADF && interrupt_seen != 0)) {
        return;
    }
    echo_log_error = error;
}

}  // namespace

bool echo_log_failed() {
    return echo_log_error != 0;
}

bool echo_log_reader_gone() {
    return echo_log_error == EPIPE;
}

// Hands out the first failure once: `echo_log_error_told` makes every later call return 0.
int echo_log_failure_to_tell() {
    if (echo_log_error == 0 || echo_log_error_told) {
        return 0;
    }
    echo_log_error_told = true;
    return echo_log_error;
}

// `written` counts through the label and then the bytes as one run, and each write covers only one
// of them. With a 3-byte label and 10 bytes, a log taking 2 leaves written at 2; the next call
// writes the label's last byte, then the bytes from offset 0. A false return keeps that progress
// for the next call.
bool write_echo_record(echo_record& record) {
    const std::size_t label_length = std::strlen(record.label);
    while (record.written < label_length + record.bytes.size()) {
        const bool in_label = record.written < label_length;
        const void* next = in_label ? static_cast<const void*>(record.label + record.written)
                                    : record.bytes.data() + (record.written - label_length);
        const std::size_t left = in_label ? label_length - record.written
                                          : label_length + record.bytes.size() - record.written;
        const ssize_t written = write(run_state.echo_fd, next, left);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return false;
        }
        // A write of 0 bytes is taken as EIO, so the loop can't spin on a log that takes nothing.
        if (written <= 0) {
            // the log failed: this record is lost, the transfer goes on
            note_echo_log_failure(written < 0 ? errno : EIO);
            break;
        }
        record.written += static_cast<std::size_t>(written);
    }
    // Emptying the record (null label) marks none in flight, both on completion and on a lost
    // record.
    record = {};
    return true;
}

bool chunks_must_be_seen(bool echo_records) {
    return has_flag(FLAG_SUM) || (echo_records && echo_log_in_use());
}

namespace {

// The rest of a record whose transfer ended before the log took it all.
std::vector<unsigned char> kept_rest;
std::size_t kept_rest_written = 0;

}  // namespace

// Appends rather than replaces, so rests of several ended records queue in order. A 3-byte label
// with 10 bytes and 5 written appends the last 8 bytes of the joined record.
void keep_rest_of_record(const echo_record& record) {
    if (record.label == nullptr) {
        return;
    }
    const std::size_t label_length = std::strlen(record.label);
    std::vector<unsigned char> whole(record.label, record.label + label_length);
    whole.insert(whole.end(), record.bytes.begin(), record.bytes.end());
    kept_rest.insert(kept_rest.end(), whole.begin() + static_cast<std::ptrdiff_t>(record.written),
                     whole.end());
}

bool write_kept_record_rest() {
    while (kept_rest_written < kept_rest.size()) {
        const ssize_t written = write(run_state.echo_fd, kept_rest.data() + kept_rest_written,
                                      kept_rest.size() - kept_rest_written);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return false;
        }
        if (written <= 0) {
            note_echo_log_failure(written < 0 ? errno : EIO);
            break;
        }
        kept_rest_written += static_cast<std::size_t>(written);
    }
    // Reached on completion or on a failure alike: a failing log drops every kept rest at once.
    kept_rest.clear();
    kept_rest_written = 0;
    return true;
}
