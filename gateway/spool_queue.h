// CMessageQueue: an ordered list of spooled message names with two times
// each, kept in memory and mirrored in an index file in the spool directory.
// The service has two: "fastq" (new and generated mail, delivered at once)
// and "slowq" (mail with recipients still pending, retried after 900 s).
//
// Index file (the queue name in the spool directory): one line per entry,
// "%ld %ld %s\r\n" = time queued, last attempt, message name; a removal
// line "- %s\r\n" drops the entries of the name above it; a rewrite starts
// the file with a generation line "# " + 16 hex digits, new at every
// rewrite. The state (ready or taken) is not stored: after a restart every
// entry is ready. Lines that are none of these (an entry line needs two
// numbers and a name of 1 to 4095 bytes without blanks or control bytes)
// are skipped when read, so readers that know no removal or generation
// lines skip those; so is an entry or removal line with more than blanks
// after its name (two lines run together).
//
// The index is never missing, even for an instant: a rewrite writes
// name + "_new", syncs it, links the current index to name + "_old" and
// renames "_new" over the index. The first access of a queue object that
// finds no index restores it from "_new" (else "_old") and reports event 826.
// Appends are written whole or cut off again. A crash can still cut the
// last line short: readers ignore a last line without its line end, and
// the next append starts a new line first, so the cut line never runs into
// the next one. The cut line is then read as a line of its own: whole
// when no more than its line end was lost, else malformed or naming no
// message (every name the spool makes has the same length), which changes
// nothing. Index files are private (0600).
//
// Disk flushes: every acceptance and every finished delivery goes through
// "fastq", so its operations under the locks are short. No appended line
// is synced. An added line outlives the process (it is written before Add
// returns); should the machine lose it (a power failure), the message's
// envelope, synced before it was queued, is found at start-up by
// RecoverSpool, which queues every complete envelope that no index names
// on "fastq" again: the line is rebuilt, never the message lost (a moved
// message whose lines were lost in part is scanned and delivered again at
// worst). A finished or moved message
// is dropped by a removal line, appended and not synced: should the system
// lose it (a power failure), the entry comes back, and its message was
// either moved (it is then in both queues: delivered again, a duplicate) or
// finished (no envelope: dropped when next taken; should the deletion of
// the files be lost too, delivered again). A line cut short by a crash
// adds or drops no other message's entry (see above). Never a loss. Once
// removal lines would make up most of the file, the index is rewritten. A
// Remove that deletes the files does so before it takes the locks.
//
// Batches: an Add, and the Remove of a finished message, hand their change
// to the thread that holds the locks, or that is on its way to them for
// the changes waiting; it writes every waiting change in one batch (one
// look at the index, one append) before it lets the locks go. An Add waits
// for its batch (its line is written before it returns); a Remove does
// not wait when another thread writes its line. So every session and
// worker need not take the locks in turn for each change: under load the
// hand-over of the locks, not the work under them, was what they waited
// for. Meanwhile the entry of a finished message outlives
// its files for a moment (Holds and Snapshot still list it); it stays
// taken, so no worker of this process hands it out, and another process
// that tries it finds it missing and drops it.
//
// Sharing between processes: every operation looks at the index first. A
// file with the generation this object last read or wrote, the same inode
// and at least the size it read has only grown by appends: the new lines
// are read alone. Any other file is read whole, and the memory list then
// mirrors it: lines another process added appear, lines it removed
// disappear (except the entries this object has taken). So a rewrite never
// drops another process's line, and an entry moved or finished elsewhere
// is never handed out again. An index without a generation line is
// rewritten with one when first read.
//
// LOCK ORDER (threads and processes):
//   1. a message lock "TKMSG" + name (a worker holds its message while it
//      adds it to another queue);
//   2. the queue's reader-writer lock (write mode), then the named lock
//      "ZELGWQLCK" + queue name;
//   3. the path locks of files.
// While it holds a queue's locks, a queue only tries message locks
// (TakeNext: a message that is busy is left ready and skipped) and never
// waits for one; it never holds two queues' locks at once. TakeNext marks
// the entry taken and takes the message lock under the queue's locks,
// reads the envelope after letting them go, and takes them again (message
// lock first, as above) only to drop the entry of a missing or damaged
// one, or to make it ready again.
//
// Results: 0 success, 1 failure, unless said otherwise. Bad input (a null or
// over-long message name, one with blanks or control bytes) is refused with
// 1 and changes nothing. The operations that take a message (Remove,
// Release, MoveTo) take ownership of it and delete it.
//
// Threads: all delivery workers share the queue objects; every public
// operation runs under both queue locks, except the deletion of a finished
// message's files (which the calling worker holds locked), and the changes
// of Add and Remove are written under them by whichever thread holds them
// (see Batches). A thread waiting for its batch holds no queue lock, and
// the holder never waits for a message lock, so the lock order holds.
#pragma once

#include <time.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/message_catalog.h"
#include "core/rw_lock.h"
#include "core/vorn_mutex.h"
#include "gateway/queue_entry_list.h"

class CQueuedMessage;

// The spool directory when none is given.
constexpr const char* kDefaultSpoolDirectory = "/var/lib/zelorm";
// The folder of the spool directory where unreadable messages are set aside.
constexpr const char* kBadMessageFolder = "badmail";

class CMessageQueue {
public:
    static constexpr int kMaxNameLength = 4095;
    // An entry is due when now - last attempt is more than this.
    static constexpr time_t kRetryInterval = 900;
    // Removal lines allowed beyond the entries before the index is
    // rewritten.
    static constexpr size_t kRemovalLineSlack = 1024;

    // name null: "defaultq"; directory null: kDefaultSpoolDirectory. Reads
    // nothing yet.
    CMessageQueue(const char* name, const char* directory);
    // Releases the locks when they are still held.
    virtual ~CMessageQueue();
    CMessageQueue(const CMessageQueue&) = delete;
    CMessageQueue& operator=(const CMessageQueue&) = delete;

    const std::string& GetName() const { return m_Name; }
    const std::string& GetIndexPath() const { return m_IndexPath; }

    // Appends a ready entry (time queued <= 0 means now in memory; the line
    // gets the times as given) and a line to the index, written but not
    // synced (see the top). 1 when the line could not be written (the entry
    // stays in memory).
    int Add(const char* name, time_t queued, time_t lastAttempt);

    // The first due entry whose message lock is free and whose envelope
    // loads: the entry becomes taken and the message is returned loaded and
    // locked by the calling thread. An entry whose envelope is gone is
    // dropped; one whose envelope cannot be read is dropped and its files
    // are set aside in kBadMessageFolder (event 824). Null when none, and
    // when an envelope could not be read for want of memory (its entry
    // stays ready). The envelope is read without the queue's locks (see
    // LOCK ORDER).
    CQueuedMessage* TakeNext(const char* spoolDirectory);

    // Drops every entry of the message's name and rewrites the index. With
    // deleteFiles the message's files are removed first (a crash between
    // leaves an entry without envelope, which is dropped later, never a
    // delivered message queued again), and the removal line may be written
    // by the thread that holds the locks after Remove returned (0 then);
    // otherwise the message is unlocked. 1 when the index could not be
    // rewritten.
    int Remove(CQueuedMessage* message, int deleteFiles);

    // Unlocks the message; every entry of its name becomes ready with last
    // attempt = now; rewrites the index. 1 when the rewrite failed.
    int Release(CQueuedMessage* message);

    // Moves a taken message to target: Add (name, now, now) there and
    // Remove here without deleting the files. When the Add fails, the
    // message is released here instead (ready again after the retry
    // interval, unlocked) and event 827 is reported. 0 moved, 1 not moved.
    int MoveTo(CQueuedMessage* message, CMessageQueue& target);

    // Whether an entry of name is in the queue (after re-reading a changed
    // index).
    bool Holds(const char* name);

    // A copy of the entries, after re-reading a changed index (for tests
    // and diagnostics).
    std::vector<QueueEntry> Snapshot();

    // Both locks; 1 when the named lock cannot be taken (nothing held then).
    // unlock first writes the changes other threads handed over meanwhile.
    int lock();
    int unlock();
    // Writes the changes waiting for the locks (Add and Remove hand them to
    // the thread that holds the locks) in one batch; each learns its
    // result. REQUIRES: locks held.
    void commitChanges();
    // Mirrors the whole index text in memory (see the top). 0; 1 out of
    // memory.
    int reload(const std::string& text);
    // Applies lines appended to the index since it was last read. 0; 1 out
    // of memory.
    int applyAppended(const std::string& text);
    // Writes the whole index anew (see the top). 0 ok, 1 failure (the old
    // index stays).
    int rewrite();
    int addEntry(const char* name, time_t queued, time_t lastAttempt);
    // The first entry of name (exact comparison) or null. REQUIRES: locks held.
    QueueEntry* findEntry(const char* name);
    void unlinkEntry(const char* name);
    // TakeNext's two steps under the locks: the first due entry whose message
    // lock is free is marked taken, with the lock held by message and its
    // name in name (false when there is none); and, when its envelope turned
    // out missing, damaged (read, see CQueuedMessage::TryOpen) or could not
    // be read for want of memory, the entry is settled: dropped (the files
    // of a damaged one set aside), or made ready again. The message lock is
    // released either way.
    bool claimNext(time_t now, const char* directory, std::unique_ptr<CQueuedMessage>& message,
                   std::string& name);
    void settleUnread(CQueuedMessage& message, const std::string& name, int read,
                      const char* directory);
    void setPaths(const char* directory, const char* name);

private:
    // The freshness check before every operation: reload a changed index,
    // restore or recreate a missing one. 0 ok, 1 failure. REQUIRES: locks held.
    int checkIndex();
    // Reads the index at fd: only the appended lines when it has grown by
    // appends since it was last read, else whole. 0 ok, 1 failure.
    int readChanges(int fd);
    // Reads the entries of path; false when it cannot be read.
    bool readIndex(const std::string& path, CQueueEntryList* out);
    // The entries of index text in order, removal lines applied; the
    // number of lines.
    static size_t parseIndexText(const std::string& text, CQueueEntryList* out);
    // Appends text (whole lines, `lines` of them) to the index, unsynced;
    // with fdOut the open descriptor is handed over for a sync. 0 ok, 1
    // failure (nothing appended).
    int appendLines(const std::string& text, size_t lines, int* fdOut);
    // Drops names from the index file: removal lines, or a rewrite once
    // they would make up most of the file. 0 ok, 1 failure.
    int dropLines(const std::vector<std::string>& names);
    // Appends lines (removal lines among them when removals), or rewrites
    // the index once removal lines would make up most of it. 0 ok, 1
    // failure. REQUIRES: locks held; the memory list has the changes.
    int writeLines(const std::string& text, size_t lines, bool removals);

    // A change waiting for the queue's locks: an entry to add, or the
    // removal of a finished message's entries; result -1 until written.
    struct PendingChange {
        std::string m_Name;
        bool m_Add = false;
        time_t m_Queued = 0;
        time_t m_LastAttempt = 0;
        int m_Result = -1;
    };
    // Hands a change to the thread that holds the locks (waiting for its
    // result when wait, else 0 at once), or takes the locks and writes the
    // waiting changes itself; the change's result. May throw std::bad_alloc.
    int submit(const std::shared_ptr<PendingChange>& change, bool wait);

    std::string m_Name;
    std::string m_Directory;
    std::string m_IndexPath;
    bool m_Locked = false;
    CVornMutex m_NamedLock;
    bool m_NamedLockOpen = false;
    std::string m_LockName;
    CQueueEntryList m_Entries;
    bool m_IndexSeen = false;  // this object has read or written the index
    // The index as this object last read or wrote it: its generation (""
    // when unknown: read it whole), file, and the bytes and lines read.
    std::string m_Generation;
    unsigned long long m_ReadDevice = 0;
    unsigned long long m_ReadInode = 0;
    long long m_ReadSize = 0;
    size_t m_FileLines = 0;
    CVornRWLock m_QueueLock;
    CVornMessageCatalog m_Catalog;
    // The changes waiting for the locks. Taken alone, briefly, also with
    // the queue's locks held; never held while waiting for them.
    std::mutex m_PendingLock;
    std::vector<std::shared_ptr<PendingChange>> m_Pending;
    // A thread holds both locks and writes the waiting changes before it
    // releases them (guarded by m_PendingLock).
    bool m_HolderActive = false;
    // A thread has undertaken to take the locks for the waiting changes
    // (m_Combiner; it clears this as it lets them go).
    bool m_Combining = false;
    std::thread::id m_Combiner;
    // Signalled when a batch of changes has its results.
    std::condition_variable m_ChangesWritten;
};

// Start-up recovery of a spool directory, run once both queues exist.
// For every message whose lock is free: a complete envelope that neither
// queue names is queued again on fast (name, now, 0) with event 825, to be
// scanned (it may never have been: its "fastq" line was lost); an
// empty reservation (empty envelope) older than maxReservationAge seconds
// is removed with its body; an envelope that cannot be read is set aside
// (event 824); a body without envelope older than maxReservationAge and a
// temporary envelope ("_new") are removed. Returns the number of messages
// queued again, or -1 when the directory cannot be listed.
int RecoverSpool(const char* directory, CMessageQueue& fast, CMessageQueue& slow,
                 time_t maxReservationAge);

// Creates the spool directory private (0700) when it is missing. False
// (with an error line in the debug log) when it cannot be made, or when it
// exists and anyone may write into it.
bool PrepareSpoolDirectory(const char* directory);
