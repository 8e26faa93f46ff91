// Drives the checked cursor with reads chosen by the input over the input itself: no read
// may leave the buffer, and a failed cursor stays failed.
#include <cstdlib>

#include "Utility/byte_cursor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Both cursors cover the same bytes: program chooses the operations and target carries them
    // out. Each round takes at least the operation byte, so the loop ends.
    byte_cursor program(data, size);
    byte_cursor target(data, size);
    while (program.ok() && program.remaining() > 0) {
        uint8_t op = program.u8();
        // Taken for every operation, even those that ignore it; case 7 takes two more bytes for
        // its second argument.
        size_t arg = program.u16le();
        // Saved before the operation so that the check at the end can detect a failed cursor
        // becoming usable again.
        bool was_failed = target.failed();
        switch (op % 9) {
            case 0:
                target.u8();
                break;
            case 1:
                target.u16be();
                break;
            case 2:
                target.u32le();
                break;
            case 3:
                target.u64be();
                break;
            case 4: {
                auto bytes = target.bytes(arg);
                // An empty result is exempt, since its pointer need not lie in the buffer.
                if (!bytes.empty() &&
                    (bytes.data() < data || bytes.data() + bytes.size() > data + size))
                    std::abort();
                break;
            }
            case 5:
                target.skip(arg);
                break;
            case 6:
                target.seek(arg);
                break;
            case 7: {
                // The inner cursor is read to its end, so a range reaching outside the buffer
                // would be touched.
                byte_cursor inner = target.sub(arg, program.u16le());
                while (inner.ok() && inner.remaining()) inner.u8();
                break;
            }
            case 8:
                target.sub(arg);
                break;
        }
        // Holds after every operation, failed ones included; reaching the end exactly is allowed.
        if (target.position() > target.size())
            std::abort();
        if (was_failed && target.ok())
            std::abort();
    }
    return 0;
}
