#pragma once
// For the antispam targets: a mail in memory read through the scan
// request's read and seek callbacks.

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "filterlib/antispam/AntiSpamApi.h"

struct AntiSpamSource {
    const uint8_t* data;
    size_t size;
    size_t pos;

    static uint32_t Read(void* context, void* buffer, uint32_t size) {
        auto* s = static_cast<AntiSpamSource*>(context);
        const size_t n = s->size - s->pos < size ? s->size - s->pos : size;
        memcpy(buffer, s->data + s->pos, n);
        s->pos += n;
        return static_cast<uint32_t>(n);
    }

    static int64_t Seek(void* context, int64_t offset, uint32_t origin) {
        auto* s = static_cast<AntiSpamSource*>(context);
        const int64_t base = origin == 0 ? 0 : origin == 1 ? static_cast<int64_t>(s->pos) : static_cast<int64_t>(s->size);
        if (base + offset < 0 || base + offset > static_cast<int64_t>(s->size)) return -1;
        s->pos = static_cast<size_t>(base + offset);
        return base + offset;
    }

    // A request over this source at detail level 2.
    AntiSpamScanRequest Request() {
        AntiSpamScanRequest request{};
        request.size = sizeof request;
        request.source = reinterpret_cast<uint64_t>(this);
        request.read = Read;
        request.seek = Seek;
        request.detailLevel = 2;
        return request;
    }
};
