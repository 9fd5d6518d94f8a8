#include "OpticalFlow/ImageBuffers.h"

#include <vector>

namespace ImageBuffers {
namespace {

template <class T>
class Cache {
public:
    ~Cache() {
        for (const Entry& entry : entries_) delete[] entry.data;
    }

    T* take(size_t count) {
        for (size_t i = entries_.size(); i-- > 0;) {
            if (entries_[i].count != count) continue;
            T* data = entries_[i].data;
            bytes_ -= count * sizeof(T);
            entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
            return data;
        }
        return nullptr;
    }

    void keep(T* data, size_t count) {
        const size_t bytes = count * sizeof(T);
        if (bytes > kMaxBytes) {
            delete[] data;
            return;
        }
        while (!entries_.empty() &&
               (entries_.size() >= kMaxEntries || bytes_ + bytes > kMaxBytes)) {
            delete[] entries_.front().data;
            bytes_ -= entries_.front().count * sizeof(T);
            entries_.erase(entries_.begin());
        }
        entries_.push_back({data, count});
        bytes_ += bytes;
    }

private:
    struct Entry {
        T* data;
        size_t count;
    };
    std::vector<Entry> entries_;
    size_t bytes_ = 0;
};

template <class T>
Cache<T>& threadCache() {
    static thread_local Cache<T> cache;
    return cache;
}

}  // namespace

template <class T>
T* acquire(size_t count) {
    if (count == 0) return nullptr;
    if (T* data = threadCache<T>().take(count)) return data;
    return new T[count];
}

template <class T>
void release(T* data, size_t count) {
    if (data == nullptr) return;
    threadCache<T>().keep(data, count);
}

template double* acquire<double>(size_t);
template void release<double>(double*, size_t);
template unsigned short* acquire<unsigned short>(size_t);
template void release<unsigned short>(unsigned short*, size_t);

}  // namespace ImageBuffers
