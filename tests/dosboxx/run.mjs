// Runs a batch file in DOSBox-X, the WebAssembly build of the npm package
// "emulators", headless, with a directory of this machine as C:, puts
// what the session left on C: back into that directory, and writes what
// the console showed to standard output.
//
//   node run.mjs PACKAGE_DIR DRIVE BATCH TIMEOUT_SECONDS [OPTION...]
//
// OPTION is cputype=TYPE, the processor the emulator is (8086, 286, ...),
// or break=TEXT: Ctrl+C is pressed once the console has shown TEXT.
// PACKAGE_DIR holds node_modules/emulators; DRIVE is the directory that
// becomes C:; BATCH is the name of a batch file in it.  The emulator keeps
// its files in memory, so every file of DRIVE is handed to it and every
// file it holds afterwards is written back, the others removed.  Its own
// bookkeeping (the configuration, and the files in which its local drive
// keeps DOS attributes) is left out both ways.  Ends with status 0 when
// the batch ran to its end, 1 when it did not end in time, 3 when the
// emulator failed; then DRIVE is left as it was.
import fs from "node:fs";
import path from "node:path";
import { createRequire } from "node:module";

const [packageDir, drive, batch, timeoutText, ...optionList] = process.argv.slice(2);
const timeout = 1000 * Number(timeoutText);
const options = Object.fromEntries(optionList.map((option) => {
    const equals = option.indexOf("=");
    return [option.slice(0, equals), option.slice(equals + 1)];
}));

// The session's last line: once the console shows it, the batch is done.
const END = "VANTREL-SESSION-ENDED";

const require = createRequire(path.join(path.resolve(packageDir), "x.js"));
require("emulators");
const emulators = globalThis.emulators;
emulators.pathPrefix =
    path.join(path.resolve(packageDir), "node_modules/emulators/dist") + "/";

function isBookkeeping(name) {
    return name === ".jsdos" || name.startsWith(".DBLOCALFILE");
}

// Every file below `root`, by its path with "/", and every directory.
function walk(root, prefix = "", files = [], directories = []) {
    for (const entry of fs.readdirSync(path.join(root, prefix),
                                       { withFileTypes: true })) {
        const name = prefix + entry.name;
        if (entry.isDirectory()) {
            directories.push(name);
            walk(root, name + "/", files, directories);
        } else {
            files.push(name);
        }
    }
    return { files, directories };
}

// The emulator's directories are made by the batch's first lines, as DOS
// makes them, since it is handed files only.  Each file goes as a fresh
// copy: a small Buffer of Node's shares its memory with its neighbours.
const { files, directories } = walk(drive);
const config = `[sdl]
autolock=false
[dosbox]
machine=svga_s3
memsize=16
[cpu]
core=normal
cycles=max
cputype=${options.cputype || "auto"}
[autoexec]
mount c .
c:
${directories.map((d) => "MD " + d.replaceAll("/", "\\") + " > NUL").join("\n")}
CALL ${batch}
ECHO ${END}
`;
const init = [{ dosboxConf: config, jsdosConf: { version: "8" } }];
for (const name of files)
    init.push({ path: name, contents: new Uint8Array(fs.readFileSync(path.join(drive, name))) });

const ci = await emulators.dosboxXNode(init);

// The emulator's key codes for the left Ctrl key and C.
const LEFT_CTRL = 341, KEY_C = 67;
function pressCtrlC() {
    ci.sendKeyEvent(LEFT_CTRL, true);
    ci.sendKeyEvent(KEY_C, true);
    setTimeout(() => {
        ci.sendKeyEvent(KEY_C, false);
        ci.sendKeyEvent(LEFT_CTRL, false);
    }, 50);
}
let shown = "";
// The emulator itself now and then fails inside its WebAssembly ("null
// function or function signature mismatch", "unreachable"): after ATTRIB,
// in sessions that never run this tool too, and after a program whose
// output went to a file, which is why programs write to the console here.
// Such a session proves nothing either way, and ends with status 3, so
// that the caller can run it again.
process.on("uncaughtException", (error) => {
    process.stderr.write("the emulator failed: " + error.message +
                         "\nafter: " + JSON.stringify(shown.slice(-200)) + "\n");
    process.exit(3);
});
const ended = new Promise((resolve) => {
    let pressed = false;
    ci.events().onStdout((text) => {
        shown += text;
        if (options.break !== undefined && !pressed && shown.includes(options.break)) {
            pressed = true;
            pressCtrlC();
        }
        if (shown.includes("\n" + END))
            resolve(true);
    });
    setTimeout(() => resolve(false), timeout);
});
const finished = await ended;

// What C: holds now replaces what the directory held.
async function collect(node, prefix, found) {
    for (const child of node.nodes || []) {
        if (isBookkeeping(child.name))
            continue;
        const name = prefix + child.name;
        if (child.nodes === null)
            found.files.set(name, await ci.fsReadFile(name));
        else {
            found.directories.push(name);
            await collect(child, name + "/", found);
        }
    }
    return found;
}
const found = await collect(await ci.fsTree(), "", { files: new Map(), directories: [] });
for (const name of files)
    fs.rmSync(path.join(drive, name));
for (const name of directories.reverse())
    fs.rmSync(path.join(drive, name), { recursive: true, force: true });
for (const name of found.directories)
    fs.mkdirSync(path.join(drive, name), { recursive: true });
for (const [name, contents] of found.files)
    fs.writeFileSync(path.join(drive, name), contents);

await ci.exit();
process.stdout.write(shown, () => process.exit(finished ? 0 : 1));
