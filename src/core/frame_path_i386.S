/* The relay for 32-bit x86 Windows (PE/COFF, cdecl): the same function as
 * processFrame in frame_path.cpp, which every other build compiles.
 *
 * Why assembly: for i686, mingw-w64's GCC compiles the C++ relay into 20
 * executed instructions: it loads the five stack arguments into registers
 * and stores them back to the same stack slots around the tail jump. Here
 * the arguments stay where the service put them; the relay is what it is on
 * x86-64: one load of the slot, a test, a tail jump to the callback (and a
 * return for an empty slot, which drops the frame).
 *
 * Ordering: the slot is a std::atomic<FrameArrivedCallback>, read here with
 * an ordinary aligned 32-bit load. On x86 that load is indivisible and has
 * acquire semantics (no later load or store moves before it), which is what
 * the C++ relay's sequentially consistent load compiles to as well; the writer,
 * setFrameArrivedCallback in frame_path.cpp, stays a C++ sequentially
 * consistent store (an xchg, visible to this load before it returns). No
 * compiler can move anything across it either: this is a function of its
 * own that the C++ code calls only through the service.
 *
 * The tail jump leaves no frame of the relay on the stack while the host's
 * callback runs: the callback returns straight to the service, and an
 * unwind that passes (a host's exception) never meets the relay. */
        .text
        .globl  _processFrame
        .def    _processFrame; .scl 2; .type 32; .endef
        .p2align 4
_processFrame:
        .cfi_startproc
        movl    _dunvarreFrameArrived, %eax     /* the slot, read once */
        testl   %eax, %eax
        je      1f                              /* empty: the frame is dropped */
        jmp     *%eax                           /* data, length, width, height, bits as they are */
1:      ret
        .cfi_endproc
