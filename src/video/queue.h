/*
 * The queues between the video reader's threads.
 *
 * Decoded pictures go from the decoding thread to the filtering thread, sampled
 * frames from there to the taking side; each queue holds a few, so a slow side
 * holds the others back and memory stays bounded.
 */
#ifndef QUEUE_H
#define QUEUE_H

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

#include "video.h"

template <class T> struct queue {
	std::mutex lock;
	std::condition_variable changed;
	std::deque<T> items;
	size_t room;            /* items at most */
	bool ended = false;     /* the putting side has put its last item */
	bool abandoned = false; /* the taking side has stopped: put nothing more */
	std::string why;        /* the putting side's reason, once ended */
	bool damaged = false;
	explicit queue(size_t n) : room(n) {}
};

/* false when the taking side has stopped */
template <class T> bool put_item(queue<T> &q, T item)
{
	std::unique_lock<std::mutex> hold(q.lock);
	q.changed.wait(hold, [&] { return q.abandoned || q.items.size() < q.room; });
	if (q.abandoned)
		return false;
	q.items.push_back(std::move(item));
	q.changed.notify_all();
	return true;
}

template <class T> void end_queue(queue<T> &q, const std::string &why, bool damaged)
{
	std::lock_guard<std::mutex> hold(q.lock);
	q.ended = true;
	q.why = why;
	q.damaged = damaged;
	q.changed.notify_all();
}

/* the next item, or null once the queue has ended (or stop_signal is raised) */
template <class T> T take_item(queue<T> &q)
{
	std::unique_lock<std::mutex> hold(q.lock);
	while (q.items.empty() && !q.ended && !stop_signal)
		q.changed.wait_for(hold, std::chrono::milliseconds(50));
	if (q.items.empty())
		return nullptr;
	T item = std::move(q.items.front());
	q.items.pop_front();
	q.changed.notify_all();
	return item;
}

template <class T> void abandon_queue(queue<T> &q)
{
	std::lock_guard<std::mutex> hold(q.lock);
	q.abandoned = true;
	q.changed.notify_all();
}

#endif
