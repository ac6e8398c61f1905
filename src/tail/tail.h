// The file tailer: follows one file by its path and hands every complete line
// (or, with a start-line pattern, every complete multi-line record) to one
// consumer through a bounded queue, keeping the byte offset to resume from.
// It survives growth, truncation, deletion and re-creation of the file, can
// limit its read rate and holds back while too many handed-over bytes are
// unacknowledged.
//
// Threads: each Tail owns one reading thread (started by TailFile) and, through
// its watcher, at most one change-watching thread at a time; Stop (or the
// destructor) ends and joins them. The process-wide inotify tracker thread is
// owned by tail/watch. The consumer is any one thread that takes from Lines().
// A ReadScheduler owns one thread, started and stopped (joined) by its owner,
// which reads for the tailers that park with it while their own threads sleep.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "tail/util/util.h"
#include "tail/watch/watch.h"
#include "utils/status.h"

namespace vorpel::tail {

class ReadScheduler;
class Tail;
class TailReader;  // the line readers, internal

// A starting position: Whence 0 from the start of the file, 1 from the
// current position, 2 from the end.
struct SeekInfo {
  int64_t Offset = 0;
  int Whence = 0;
};

// One unit handed to the consumer: a line or a whole record, every
// terminating newline kept.
struct Line {
  std::string Text;
  Status Err;  // always OK from this tailer
};

struct Config {
  // Where reading starts; absent means at the start of the file.
  std::optional<SeekInfo> Location;
  // When the file is deleted or moved away, wait for the path to exist again
  // and continue with the new file. Requires Follow.
  bool ReOpen = false;
  // Open the file inside TailFile and fail there; when clear the reading
  // thread waits for the file to appear.
  bool MustExist = false;
  // Detect changes by polling the file's status instead of inotify.
  bool Poll = false;
  // Carried along; the tailer does not consult it.
  bool Pipe = false;
  // Read rate limit in bytes per second; 0 or less means unlimited.
  int ReadLimit = 0;
  // Keep waiting for more data at the end of the file; when clear the tailer
  // ends there, handing over a partial last line too.
  bool Follow = false;
  // Bound on bytes handed over and not yet acknowledged through AddLineBytes.
  // Not a length limit: no line or record is ever cut or refused.
  int64_t MaxLineSize = 0;
  // Capacity of Lines() in hand-overs (a line, or a batch of lines read from
  // one buffer); 0 means each line waits for the consumer.
  int LinesChannelLength = 0;
  // Once caught up with the file, read again no sooner than this after the
  // previous change was taken; 0 reads at every change. A file written a
  // line at a time then costs a few wakes a second instead of one per line.
  std::chrono::milliseconds ReadInterval{0};
  // When set, a pause ends at the first instant ReadOrigin + k * ReadInterval
  // (k any whole number) after the change was taken, rather than a whole
  // ReadInterval later. Files given different origins are then read at
  // different moments even when one writer writes to all of them in step.
  std::optional<std::chrono::steady_clock::time_point> ReadOrigin;
  // Optional. Lines that reach the end the file had when it was read, while
  // the consumer has acknowledged every byte handed over before them, are
  // offered to this function on the reading thread instead of being queued.
  // It takes them and returns true (they need no acknowledgement: they are
  // consumed when it returns), or returns false without touching them and
  // they are queued. It may be called before TailFile returns. A file
  // written now and then is then read and consumed on one thread, without
  // waking the consumer's.
  std::function<bool(std::vector<Line>&)> InlineConsumer;
  // Optional, and only together with InlineConsumer and a ReadInterval. A
  // file that is caught up and keeps changing is then read by the
  // scheduler's one thread, at the same paced moments, while the reading
  // thread sleeps until the file needs it again: for a truncation, a
  // deletion, more than one read's worth of new data, a consumer that is
  // behind, a stop, or a whole pause without a change (the reading thread
  // then waits for the next change and reads it at once). The InlineConsumer
  // then runs on the scheduler's thread too, so it must not wait for long:
  // every file parked there waits with it.
  ReadScheduler* Scheduler = nullptr;
  // Start-line pattern (RE2 syntax); empty selects single-line mode.
  std::string Regex;
  // Where diagnostic messages go; absent means standard error.
  std::shared_ptr<tail::Logger> Logger;
};

// The bounded queue between the reading thread and the consumer. The reading
// thread closes it when it ends; the consumer still receives every line that
// was queued before.
class LineQueue {
 public:
  enum class TakeResult { kLines, kTimeout, kClosed };

  explicit LineQueue(int capacity);
  LineQueue(const LineQueue&) = delete;
  LineQueue& operator=(const LineQueue&) = delete;

  // Moves every queued line to the end of `out`, blocking until at least one
  // is queued or the queue is closed. False once closed and drained.
  bool Take(std::vector<Line>& out);
  // As Take, but gives up after `timeout` (kTimeout, nothing moved).
  TakeResult TakeFor(std::vector<Line>& out, std::chrono::nanoseconds timeout);
  // Waits until at least `wake_lines` lines or `wake_bytes` bytes of text are
  // queued, the queue is full, or it is closed (kLines; kClosed once closed
  // and drained), or until `deadline` (kTimeout); in every case moves what is
  // queued to the end of `out`. Hand-overs below the marks do not wake the
  // consumer, which is what lets it sleep until its deadline.
  TakeResult TakeUntil(std::vector<Line>& out, std::chrono::steady_clock::time_point deadline,
                       size_t wake_lines, size_t wake_bytes);
  // One line; nothing once closed and drained.
  std::optional<Line> Pop();

  // Producer side, used by the reading thread. Push waits while the queue is
  // full (and, with capacity 0, until the line has been taken).
  void Push(Line line);
  // Pushes every line of `batch` in order as one entry, waiting for room as
  // needed, and leaves `batch` empty. Capacity 0 is not supported here: use Push.
  void PushBatch(std::vector<Line>& batch);
  void Close();
  // The consumer is gone: queued and later lines are dropped, Push no longer
  // waits. Used by a Tail's owner when it destroys the tailer.
  void Abandon();

  bool Closed() const;
  size_t Size() const;

 private:
  bool HasRoom() const;
  bool ConsumerWanted() const;
  void MoveLinesLocked(std::vector<Line>& out);

  const size_t capacity_;
  mutable std::mutex mu_;
  WakeWord consumer_wake_;
  std::condition_variable producer_cv_;
  std::vector<Line> lines_;
  std::deque<size_t> entries_;  // line count of each queued hand-over
  size_t bytes_ = 0;            // text bytes of the queued lines
  // What the waiting consumer wants to be woken for.
  size_t wake_lines_ = 1;
  size_t wake_bytes_ = 1;
  uint64_t pushed_ = 0;
  uint64_t taken_ = 0;
  bool consumer_waiting_ = false;
  bool producer_waiting_ = false;
  bool closed_ = false;
  bool abandoned_ = false;
};

// Reads for many tailers on one thread. A tailer following a file written
// now and then would otherwise wake its own thread for every paced read;
// parked here, a thousand such files cost one thread's wakes, and the
// reads due within a few milliseconds of each other are taken in one round,
// none of them before it is due.
class ReadScheduler {
 public:
  ReadScheduler() = default;
  // Stops first.
  ~ReadScheduler();
  ReadScheduler(const ReadScheduler&) = delete;
  ReadScheduler& operator=(const ReadScheduler&) = delete;

  void Start();
  // Hands every parked tailer back to its own thread and joins. Until the
  // next Start, tailers that try to park keep reading on their own threads.
  void Stop();
  // The serving thread, while started.
  std::thread::id ThreadId() const;

 private:
  friend class Tail;
  using Clock = std::chrono::steady_clock;

  // False when not started or stopping: the tailer reads on its own thread.
  bool Park(Tail& tail, Clock::time_point at);
  // Blocks the parked tailer's thread until the tailer is handed back.
  void WaitUntilHandedBack(Tail& tail);
  // From the tailer's stop callback. A tailer being served is handed back
  // when its serving ends.
  void HandBack(Tail& tail);
  void HandBackLocked(Tail& tail);
  void Run();
  // Takes the tailers due by `until` off the schedule.
  std::vector<Tail*> TakeDue(Clock::time_point until);

  mutable std::mutex mu_;
  // Not a condition variable: waking from one leaves mu_ marked contended,
  // and the unlock before each round's first read would cost a system call.
  WakeWord wake_;
  std::multimap<Clock::time_point, Tail*> due_;
  std::unordered_map<Tail*, std::multimap<Clock::time_point, Tail*>::iterator> entries_;
  bool running_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

// The tailer's own stop conditions.
Status ErrStop();       // "tail should now stop"
Status ErrStopAtEOF();  // "tail: stop at eof"

class Tail {
 public:
  Tail(const Tail&) = delete;
  Tail& operator=(const Tail&) = delete;
  // Stops the reading thread. Lines not yet taken are dropped: a consumer
  // that wants them all calls Stop first and drains Lines() meanwhile.
  ~Tail();

  const std::string& Filename() const { return filename_; }
  const Config& config() const { return config_; }
  LineQueue& Lines() { return lines_; }

  // The resume position: the first byte not yet returned by the line readers
  // (in multi-line mode, the start of the record being assembled).
  int64_t Offset() const { return offset_.load(std::memory_order_acquire); }
  // Adds to the count of handed-over, unacknowledged bytes. The consumer
  // passes minus the length of each line's Text once it has taken it (one
  // call for a whole batch is fine).
  void AddLineBytes(int64_t count);
  int64_t LineBytes() const { return line_bytes_.load(std::memory_order_acquire); }

  // Stops and waits for the reading thread; returns the stop reason (OK after
  // a plain stop, or the error that had already ended the tailer). The
  // consumer must keep taking lines meanwhile: a pending hand-over finishes first.
  Status Stop();
  // Reads on to the end of the file, then stops; returns ErrStopAtEOF()
  // unless an error came first.
  Status StopAtEOF();
  // Withdraws one registration of Filename() from the inotify tracker.
  void Cleanup();

  // The lifecycle of the reading thread.
  bool Dead() const { return lifecycle_.Dead(); }
  bool Dying() const { return lifecycle_.Dying(); }
  void Done() { lifecycle_.Done(); }
  Status Err() const { return lifecycle_.Err(); }
  void Kill(Status reason) { lifecycle_.Kill(std::move(reason)); }
  template <typename... Args>
  Status Killf(fmt::format_string<Args...> format, Args&&... args) {
    return lifecycle_.Killf(format, std::forward<Args>(args)...);
  }
  Status Wait() const { return lifecycle_.Wait(); }

 private:
  friend Result<std::unique_ptr<Tail>> TailFile(std::string filename, Config config);
  friend class TailReader;
  friend class ReadScheduler;

  Tail(std::string filename, Config config);

  void Run();
  Status Follow();
  Status Reopen(bool* appeared_later);
  Status PositionAtStart(bool appeared_later);
  void OpenReader();
  Status WaitForChanges();
  bool PausedUntilNextRead();
  Status TakeChange(FileChanges::Change change);
  bool Parkable() const;
  // Parks with the scheduler until handed back; `change` is a notification
  // the scheduler took and left for this thread (kNone otherwise).
  Status ParkUntilNeeded(FileChanges::Change* change);
  // Runs on the scheduler's thread: one paced read. True to stay parked
  // until next_read_.
  bool ServeParked();
  Status ReadToEndAndStop();
  // Hands over every unit up to the end of the file; with `file_ended` (it
  // was deleted or moved away) a record still being assembled too.
  Status SendUntilEnd(bool file_ended);
  Status RewindAtEnd();
  Status ReadFailed() const;
  Status ReopenTruncated();
  Status ReopenDeleted();
  void SendLine(std::string text);
  void Publish();
  bool OfferInline();
  void JoinThreads();

  const std::string filename_;
  const Config config_;
  std::shared_ptr<Logger> logger_;
  LineQueue lines_;
  // Lines read but not yet pushed: handed over once per read buffer, and
  // always before the reading thread can block, so none waits for more reading.
  std::vector<Line> outbox_;
  int64_t outbox_bytes_ = 0;
  size_t outbox_limit_ = 1;
  // The last read of the file stopped short of the buffer: it reached the
  // end the file had then.
  bool read_to_end_ = false;
  std::atomic<int64_t> offset_{0};
  std::atomic<int64_t> line_bytes_{0};

  Lifecycle lifecycle_;
  std::unique_ptr<FileWatcher> watcher_;
  std::unique_ptr<TailReader> reader_;
  std::shared_ptr<FileChanges> changes_;
  int fd_ = -1;

  // The pause between reads of a file that keeps changing (ReadInterval).
  WakeWord pace_wake_;
  std::chrono::steady_clock::time_point next_read_;
  std::chrono::steady_clock::time_point change_taken_;

  // Set, under the scheduler's mutex, while the scheduler owns the reading
  // state. What it hands back with the tailer is part of that state.
  bool parked_ = false;
  std::condition_variable parked_cv_;
  FileChanges::Change handed_back_ = FileChanges::Change::kNone;
  Status park_error_;

  // The hold-back wait of the reading thread, woken by acknowledgements.
  std::mutex holdback_mu_;
  std::condition_variable holdback_cv_;
  std::atomic<bool> holdback_waiting_{false};
  bool abandoned_ = false;

  std::mutex stop_mu_;  // serialises joins of thread_
  std::thread thread_;
};

// Creates the tailer and starts its reading thread. Fails only when MustExist
// is set and the file cannot be opened (the open's error). ReOpen without
// Follow ends the process through the fatal-exit routine.
Result<std::unique_ptr<Tail>> TailFile(std::string filename, Config config);

// When a reader that took a change at `taken` reads next: `interval` later,
// or with an origin at the first instant origin + k * interval after `taken`.
std::chrono::steady_clock::time_point NextPacedRead(
    std::chrono::steady_clock::time_point taken, std::chrono::milliseconds interval,
    std::optional<std::chrono::steady_clock::time_point> origin);

// Opens the path for reading only; returns the descriptor. On failure errno
// is left as the open set it.
Result<int> OpenFile(const std::string& path);

}  // namespace vorpel::tail
