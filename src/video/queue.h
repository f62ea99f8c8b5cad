/*
 * The one kind of queue between the video reader's threads (reader_queues in
 * reader.h says which there are).  Each holds a few items, so a slow side holds the
 * others back and memory stays bounded.  The putting side ends a queue with its
 * reason (an ending); the taking side abandons one it will take no more from.
 *
 * Nothing here allocates but put_item's push, so a thread that ran out of memory
 * can still end its queue: its reason, "out of memory", fits a string's own room.
 */
#ifndef QUEUE_H
#define QUEUE_H

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

#include "stop.h"
#include "video.h"

/* why a thread stopped putting: how, and the words for it */
struct ending {
	video_end kind = video_end::complete;
	std::string why; /* "" when complete */
};

template <class T> struct queue {
	std::mutex lock;                /* guards every field below */
	std::condition_variable filled; /* takers wait on it: an item came, or the queue ended */
	std::condition_variable freed;  /* putters wait on it: room came, or the queue was abandoned */
	std::deque<T> items;
	size_t room;            /* items at most */
	size_t want = 1;        /* items the waiting taker waits for (see take_item) */
	bool ended = false;     /* the putting side has put its last item */
	bool abandoned = false; /* the taking side has stopped: put nothing more */
	ending end;             /* the putting side's reason, once ended */
	explicit queue(size_t n) : room(n) {}
};

/* Each item wakes one waiter of the other side (a taker waiting for several:
 * once they are there), after the lock is let go, so that the one woken does
 * not at once wait for the lock: on two cores, waking every waiter of both
 * sides under the lock took six times ffmpeg's futex calls.  Ends wake every
 * waiter. */

/* false when the taking side has stopped */
template <class T> bool put_item(queue<T> &q, T item)
{
	std::unique_lock<std::mutex> hold(q.lock);
	q.freed.wait(hold, [&] { return q.abandoned || q.items.size() < q.room; });
	if (q.abandoned)
		return false;
	q.items.push_back(std::move(item));
	bool enough = q.items.size() >= q.want;
	hold.unlock();
	if (enough)
		q.filled.notify_one();
	return true;
}

template <class T> void end_queue(queue<T> &q, ending e)
{
	std::lock_guard<std::mutex> hold(q.lock);
	q.ended = true;
	q.end = std::move(e);
	q.filled.notify_all();
}

/* The next item, or null once the queue has ended (or stop_signal is raised);
 * without waiting, null too while it is empty.  Finding it empty, it waits for
 * most items (or as many as it holds, or the end): a taker that keeps up with
 * the putter is then woken once for that many, not for each. */
template <class T> T take_item(queue<T> &q, bool wait = true, size_t most = 1)
{
	std::unique_lock<std::mutex> hold(q.lock);
	if (wait && q.items.empty()) {
		q.want = std::min(std::max<size_t>(most, 1), q.room);
		while (q.items.size() < q.want && !q.ended && !stop_signal)
			q.filled.wait_for(hold, std::chrono::milliseconds(50));
		q.want = 1;
	}
	if (q.items.empty())
		return nullptr;
	T item = std::move(q.items.front());
	q.items.pop_front();
	hold.unlock();
	q.freed.notify_one();
	return item;
}

/* the putting side's reason, once take_item has given null */
template <class T> ending ending_of(queue<T> &q)
{
	std::lock_guard<std::mutex> hold(q.lock);
	if (!q.ended)
		return {video_end::stopped, ""};
	return q.end;
}

template <class T> void abandon_queue(queue<T> &q)
{
	std::lock_guard<std::mutex> hold(q.lock);
	q.abandoned = true;
	q.freed.notify_all();
}

/* both sides done with it: ended, abandoned, what it held dropped */
template <class T> void close_queue(queue<T> &q)
{
	std::deque<T> dropped;
	std::lock_guard<std::mutex> hold(q.lock);
	q.ended = q.abandoned = true;
	q.items.swap(dropped);
	q.filled.notify_all();
	q.freed.notify_all();
}

#endif
