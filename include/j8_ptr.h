#pragma once
// Objects handed out across the engine's interfaces (nodes, data-run lists, controllers,
// extractors, builders, filters, readers) are freed by their own j8_release(). Whoever
// holds one keeps it in a j8_ptr, which releases it at its end; inside a module objects
// are owned by std::unique_ptr or by value.

#include <memory>

struct j8_releaser {
    template <class T>
    void operator()(T* object) const noexcept {
        object->j8_release();
    }
};

template <class T>
using j8_ptr = std::unique_ptr<T, j8_releaser>;
