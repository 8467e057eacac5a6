// The buffered file the readers share. stdio's own buffering is turned off:
// the readers ask for a few bytes at a time, and one copy through our buffer
// is all they pay for.
#include <climits>
#include <cstring>

#include "recording.h"

#if defined(_WIN32)
#define qelborSeek _fseeki64
#else
#define qelborSeek fseeko
#endif

namespace {

// Fills the buffer from `offset` on; false when no byte could be read there.
bool fillAt(RecordingFile* file, int64_t offset) {
    if (file->atEnd && offset >= file->bufferStart &&
        offset >= file->bufferStart + static_cast<int64_t>(file->bufferFill))
        return false;
    file->bufferStart = offset;
    file->bufferFill = 0;
    file->atEnd = false;
    if (qelborSeek(file->handle, offset, SEEK_SET) != 0) {
        file->atEnd = true;
        return false;
    }
    size_t got = std::fread(file->buffer, 1, kFileBufferSize, file->handle);
    file->bufferFill = got;
    file->atEnd = got < kFileBufferSize;
    return got > 0;
}

}  // namespace

bool fileOpen(RecordingFile* file, const char* name) {
    file->handle = std::fopen(name, "rb");
    file->position = 0;
    file->bufferStart = 0;
    file->bufferFill = 0;
    file->atEnd = false;
    if (!file->handle) return false;
    std::setvbuf(file->handle, nullptr, _IONBF, 0);
    return true;
}

void fileClose(RecordingFile* file) {
    if (file->handle) std::fclose(file->handle);
    file->handle = nullptr;
}

bool fileSeek(RecordingFile* file, int64_t offset) {
    if (offset < 0) return false;
    file->position = offset;
    return true;
}

bool fileMove(RecordingFile* file, int64_t delta) {
    if (delta > 0 && file->position > INT64_MAX - delta) return false;
    int64_t target = file->position + delta;
    if (target < 0) return false;
    file->position = target;
    return true;
}

bool fileRead(RecordingFile* file, void* destination, size_t count) {
    unsigned char* out = static_cast<unsigned char*>(destination);
    size_t done = 0;
    while (done < count) {
        int64_t index = file->position - file->bufferStart;
        if (index >= 0 && index < static_cast<int64_t>(file->bufferFill)) {
            size_t available = file->bufferFill - static_cast<size_t>(index);
            size_t take = count - done < available ? count - done : available;
            std::memcpy(out + done, file->buffer + index, take);
            done += take;
            file->position += static_cast<int64_t>(take);
        } else if (!fillAt(file, file->position)) {
            return false;
        }
    }
    return true;
}

const unsigned char* fileView(RecordingFile* file, size_t count) {
    if (count > kFileBufferSize) return nullptr;
    int64_t index = file->position - file->bufferStart;
    if (index < 0 || static_cast<size_t>(index) + count > file->bufferFill) {
        if (!fillAt(file, file->position) || file->bufferFill < count) return nullptr;
        index = 0;
    }
    file->position += static_cast<int64_t>(count);
    return file->buffer + index;
}
