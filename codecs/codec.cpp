// The codec contract's shared state: the process codec context and the binding of contexts to
// threads.
#include "codecs/codec.h"

namespace dc {

CodecContext ProcessCodecContext;
constinit thread_local CodecContext* tCurrentCodecContext = &ProcessCodecContext;

}  // namespace dc
