#!/usr/bin/env node
// A Node host for Dunvarre through koffi: counts the frames the capture
// service delivers for a while, then stops and shuts down off the JS thread.
//
//   node node_host.js [--library PATH] [--seconds S] [--busy MS]
//
// Without --library it loads $DUNVARRE_LIBRARY, else leaves the search for
// libDunvarre.so.1 (Dunvarre.dll) to the system loader. --busy keeps the JS
// thread busy for MS milliseconds before the stop, so that a frame is
// waiting for it when the stop begins.
//
// Threads: koffi runs every call of the frame callback on the JS thread. The
// capture thread queues the call and waits until it has run there, so a
// stopCapture() made synchronously on the JS thread would wait for a delivery
// that waits for the JS thread: a deadlock whenever a frame is on its way.
// stopCapture and shutdown are therefore called with .async, on a worker
// thread, while the JS thread goes on running the frames that are waiting.
'use strict';

const koffi = require('koffi');
const { promisify } = require('node:util');

const LIBRARY_NAME = process.platform === 'win32' ? 'Dunvarre.dll' : 'libDunvarre.so.1';

// `data` arrives as an address; koffi.view() makes an ArrayBuffer over it.
const FrameArrivedCallback = koffi.proto(
    'void FrameArrivedCallback(void *data, int32_t length, int32_t width, int32_t height, int32_t bits)');

function parseArguments(argv) {
    const options = { library: process.env.DUNVARRE_LIBRARY || LIBRARY_NAME, seconds: 2, busy: 0 };
    for (let i = 0; i < argv.length; i++) {
        const value = argv[i + 1];
        if (argv[i] === '--library' && value !== undefined) {
            options.library = value;
        } else if ((argv[i] === '--seconds' || argv[i] === '--busy') && Number(value) >= 0) {
            options[argv[i].slice(2)] = Number(value);
        } else {
            throw new Error('usage: node_host.js [--library PATH] [--seconds S] [--busy MS]');
        }
        i++;
    }
    return options;
}

// The five functions, found by name in the library's own handle: `shutdown`
// is the capture service's, not the C library's socket shutdown.
function load(path) {
    let library;
    try {
        library = koffi.load(path);
    } catch (error) {
        throw new Error(`cannot load ${path}: ${error.message}`);
    }
    return {
        init: library.func('int32_t init(void)'),
        setFrameArrivedCallback: library.func('void setFrameArrivedCallback(FrameArrivedCallback *callback)'),
        startCapture: library.func('void startCapture(void)'),
        stopCapture: promisify(library.func('void stopCapture(void)').async),
        shutdown: promisify(library.func('void shutdown(void)').async),
    };
}

const sleep = (milliseconds) => new Promise((resolve) => setTimeout(resolve, milliseconds));

function withinSeconds(promise, seconds, what) {
    let timer;
    const late = new Promise((_, reject) => {
        timer = setTimeout(() => reject(new Error(`${what} did not return within ${seconds} s`)), seconds * 1000);
    });
    return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

async function main() {
    const options = parseArguments(process.argv.slice(2));
    const api = load(options.library);
    const seen = { frames: 0, bytes: 0, checksum: 0, last: null, stopped: false, afterStop: 0 };

    // Runs on the JS thread. The view is the service's buffer itself, valid
    // only until this function returns: copy what must outlive the call.
    function onFrame(data, length, width, height, bits) {
        if (seen.stopped) {
            seen.afterStop++;
        }
        if (data !== null && length > 0) {
            const bytes = new Uint8Array(koffi.view(data, length));
            seen.bytes += bytes.byteLength;
            seen.checksum = (seen.checksum + bytes[0] + bytes[length - 1]) % 65536;
        }
        seen.last = { width, height, bits, length };
        seen.frames++;
    }

    // Registered for the life of the capture: the library keeps only the
    // address, which stays valid until koffi.unregister().
    const callback = koffi.register(onFrame, koffi.pointer(FrameArrivedCallback));
    api.setFrameArrivedCallback(callback);
    if (api.init() !== 1) {
        api.setFrameArrivedCallback(null);
        koffi.unregister(callback);
        throw new Error('init failed: the capture service is not available');
    }
    const started = process.hrtime.bigint();
    api.startCapture();
    await sleep(options.seconds * 1000);

    if (options.busy > 0) {
        const until = Date.now() + options.busy;
        while (Date.now() < until) {
            // The JS thread is busy: the capture thread waits with a frame.
        }
    }
    const beforeStop = seen.frames;
    await withinSeconds(api.stopCapture(), 10, 'stopCapture'); // no delivery runs once it has returned
    const duringStop = seen.frames - beforeStop;
    seen.stopped = true;
    const elapsed = Number(process.hrtime.bigint() - started) / 1e9;
    await withinSeconds(api.shutdown(), 10, 'shutdown');
    api.setFrameArrivedCallback(null);
    koffi.unregister(callback);
    await sleep(100); // a frame now would be one after the stop

    const last = seen.last || { width: 0, height: 0, bits: 0, length: 0 };
    console.log(`node-host: ${seen.frames} frames in ${elapsed.toFixed(1)} s, ${duringStop} run during the stop, ` +
                `${seen.afterStop} after it, last ${last.width}x${last.height}, ${last.bits} bits, ` +
                `${last.length} bytes`);
    const waited = options.busy === 0 || duringStop >= 1;
    return seen.frames > 0 && seen.afterStop === 0 && waited && seen.bytes === seen.frames * last.length ? 0 : 1;
}

main().then(
    (status) => { process.exitCode = status; },
    (error) => { console.error(`node-host: ${error.message}`); process.exitCode = 1; });
