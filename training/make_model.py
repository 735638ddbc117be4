#!/usr/bin/python3
"""Makes the woodblock recognition model: every step from the inputs to the integer model.

Usage:
  make_model.py prepare START CORPUS PAGES_DIR WORK [--lines 24000] [--first 0] [--seed 31]
                        [--clean-lines 0] [--check-pages 16] [--real-share 0.1] [--jobs 8]
  make_model.py train WORK [--iterations 60000] [--continue-from CHECKPOINT] [--threads 4]
                      [--check-every 20] [--jobs 4]
  make_model.py check WORK CHECKPOINT [--jobs 4]
  make_model.py finish WORK CHECKPOINT CORPUS OUT [--name bod_woodblock] [--float-out FILE]

START      the float starting model (tessdata_best's dzo.traineddata)
CORPUS     the training text (one printed line a text line, .xz or plain)
PAGES_DIR  real pages with transcriptions and line boxes (pages/, truth/, boxes/)
WORK       a folder for everything made on the way (a few GB at most); never inside the project

prepare  extracts the starting model, renders --lines synthetic line attempts (render_lines.py;
         --first lets a later run add more lines without redrawing the earlier ones) and
         --clean-lines more of well printed leaves only (seed + 1, WORK/synth-clean), cuts the
         real pages into training and check lines (cut_real_lines.py, split by page with --seed),
         turns every line image into lstmtraining's input and writes WORK/train.txt: all rendered
         chunks, and the real training lines listed so often that they make --real-share of
         the lines served (lstmtraining serves one line of each listed file in turn).
train    fine-tunes the starting model (or CHECKPOINT) with lstmtraining for --iterations lines
         in the background of this command, and every --check-every minutes measures the latest
         checkpoint on the check lines (the CER of the engine's reading, psm 13, normalised as
         score.py does): WORK/checks.tsv lists every measure, WORK/best.checkpoint is the best.
check    measures a checkpoint on the check lines (psm 7 and 13).
finish   converts CHECKPOINT to an integer model and replaces the starting model's word list
         with one made from CORPUS: OUT (engine/models/bod_woodblock.traineddata); --float-out
         also keeps the float model (training/checkpoint/bod_woodblock-float.traineddata), from
         which `train --continue-from` goes on.

CHECKPOINT is a checkpoint of lstmtraining (WORK/best.checkpoint) or a float .traineddata.
"""

import argparse
import collections
import concurrent.futures
import glob
import lzma
import os
import re
import shutil
import subprocess
import sys
import time

import common

HERE = os.path.dirname(os.path.abspath(__file__))
MODEL = "wood"


def run(command, **options):
    print("+ " + " ".join(command), flush=True)
    return subprocess.run(command, check=True, **options)


def start_parts(work):
    return os.path.join(work, "base", "start.lstm"), os.path.join(work, "base", "start.lstm-unicharset")


def to_lstmf(paths, jobs):
    """Runs `tesseract IMAGE BASE --psm 13 lstm.train` for every image without its .lstmf."""
    todo = [path for path in paths if not os.path.exists(path[:-4] + ".lstmf")]
    environment = dict(os.environ, OMP_THREAD_LIMIT="1")

    def one(path):
        subprocess.run(["tesseract", path, path[:-4], "--psm", "13", "lstm.train"],
                       check=True, capture_output=True, env=environment)

    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        list(pool.map(one, todo))
    return [path[:-4] + ".lstmf" for path in paths if os.path.exists(path[:-4] + ".lstmf")]


def prepare(options):
    work = os.path.abspath(options.work)
    os.makedirs(os.path.join(work, "base"), exist_ok=True)
    shutil.copyfile(options.start, os.path.join(work, "base", "start.traineddata"))
    run(["combine_tessdata", "-u", options.start, os.path.join(work, "base", "start.")],
        stdout=subprocess.DEVNULL)
    _, unicharset = start_parts(work)
    run([sys.executable, os.path.join(HERE, "render_lines.py"), options.corpus, unicharset,
         os.path.join(work, "synth"), "--count", str(options.lines), "--first", str(options.first),
         "--seed", str(options.seed), "--jobs", str(options.jobs)])
    if options.clean_lines:
        run([sys.executable, os.path.join(HERE, "render_lines.py"), options.corpus, unicharset,
             os.path.join(work, "synth-clean"), "--count", str(options.clean_lines),
             "--seed", str(options.seed + 1), "--clean", "1", "--jobs", str(options.jobs)])
    run([sys.executable, os.path.join(HERE, "cut_real_lines.py"), options.pages_dir,
         os.path.join(work, "real"), "--check-pages", str(options.check_pages),
         "--seed", str(options.seed), "--unicharset", unicharset])
    write_list(work, options.real_share, options.jobs)


def write_list(work, real_share, jobs):
    """Turns every line image into lstmtraining's input and writes WORK/train.txt."""
    # A chunk's texts are written last: a chunk without them is still being drawn.
    synth = to_lstmf([path[:-4] + ".tif" for path in
                      sorted(glob.glob(os.path.join(work, "synth*", "chunk-*.txt")))], jobs)
    real = to_lstmf([os.path.join(work, "real", side, "chunk.tif") for side in ("train", "check")],
                    jobs)
    real_train = os.path.join(work, "real", "train", "chunk.lstmf")
    listed = list(synth)
    if real_train in real and real_share > 0:
        synth_lines = sum(1 for path in glob.glob(os.path.join(work, "synth*", "chunk-*.txt"))
                          for _ in open(path, encoding="utf-8"))
        per_chunk = synth_lines / max(1, len(synth))
        # One line of each listed file is served in turn: a file listed k times among n
        # rendered chunks serves k / (n + k) of the lines.
        repeats = max(1, round(real_share * len(synth) / (1 - real_share)))
        listed += [real_train] * repeats
        print("{} rendered chunks (about {:.0f} lines each), real training lines listed {} times"
              .format(len(synth), per_chunk, repeats))
    with open(os.path.join(work, "train.txt"), "w", encoding="utf-8") as out:
        out.write("\n".join(listed) + "\n")


def check_lines(work):
    """The check lines: [(image path, text)]."""
    lines = []
    for path in sorted(glob.glob(os.path.join(work, "real", "check", "lines", "*.png"))):
        with open(path[:-4] + ".gt.txt", encoding="utf-8") as truth:
            lines.append((path, truth.read().strip()))
    return lines


def line_cer(model, lines, psm, jobs):
    texts = common.read_lines(model, [path for path, _ in lines], psm, jobs)
    return common.error_rate([truth for _, truth in lines], texts)


def network(work, path):
    """What lstmtraining continues from: a checkpoint or a network file as it is, the network of
    a float .traineddata (such as the one kept in the project) taken out of it."""
    if not path.endswith(".traineddata"):
        return path
    out = os.path.join(work, "base", os.path.basename(path)[:-12] + ".lstm")
    run(["combine_tessdata", "-e", path, out], stdout=subprocess.DEVNULL)
    return out


# Settings the model carries (its "config" component). tesseract reads a line a second time
# turned to white on black when the first reading is unsure, and keeps the surer one: on worn
# lines, which this model reads with modest certainty, the inverted reading too often wins and
# gives a string of digits and signs. The pages it reads are never white on black.
MODEL_CONFIG = "tessedit_do_invert 0\n"


def to_traineddata(work, checkpoint, out, integer=False):
    """A model file (float, or integer) of a checkpoint, carrying MODEL_CONFIG."""
    command = ["lstmtraining", "--stop_training", "--continue_from", network(work, checkpoint),
               "--traineddata", os.path.join(work, "base", "start.traineddata"),
               "--model_output", out]
    if integer:
        command.append("--convert_to_int")
    subprocess.run(command, check=True, capture_output=True)
    config = out[:-len(".traineddata")] + ".config"
    with open(config, "w", encoding="utf-8") as settings:
        settings.write(MODEL_CONFIG)
    subprocess.run(["combine_tessdata", "-o", out, config], check=True, capture_output=True)
    for leftover in (config, out + ".__tmp__"):
        if os.path.exists(leftover):
            os.remove(leftover)


def measure(work, checkpoint, psms, jobs):
    """The check-line CER of a checkpoint for each psm."""
    folder = os.path.join(work, "measure")
    os.makedirs(folder, exist_ok=True)
    model = os.path.join(folder, "m{}.traineddata".format(os.getpid()))
    to_traineddata(work, checkpoint, model)
    try:
        lines = check_lines(work)
        return [line_cer(model, lines, psm, jobs) for psm in psms]
    finally:
        os.remove(model)


def train(options):
    work = os.path.abspath(options.work)
    lstm, _ = start_parts(work)
    output = os.path.join(work, "ckpt", MODEL)
    os.makedirs(os.path.dirname(output), exist_ok=True)
    command = ["lstmtraining", "--continue_from",
               network(work, options.continue_from) if options.continue_from else lstm,
               "--traineddata", os.path.join(work, "base", "start.traineddata"),
               "--model_output", output, "--train_listfile", os.path.join(work, "train.txt"),
               "--max_iterations", str(options.iterations), "--target_error_rate", "0.005",
               "--debug_interval", "0"]
    environment = dict(os.environ, OMP_THREAD_LIMIT=str(options.threads))
    log = open(os.path.join(work, "train.log"), "a", encoding="utf-8")
    print("+ " + " ".join(command), file=log, flush=True)
    trainer = subprocess.Popen(command, stdout=log, stderr=subprocess.STDOUT, env=environment)
    checks = os.path.join(work, "checks.tsv")
    latest = output + "_checkpoint"
    best = None
    if os.path.exists(checks):
        with open(checks, encoding="utf-8") as rows:
            for row in rows:
                fields = row.split("\t")
                if len(fields) >= 3 and (best is None or float(fields[2]) < best):
                    best = float(fields[2])
    started = time.time()
    while True:
        finished = trainer.poll() is not None
        if not finished:
            time.sleep(options.check_every * 60)
            finished = trainer.poll() is not None
        if os.path.exists(latest):
            snapshot = os.path.join(work, "ckpt", "measured.checkpoint")
            shutil.copyfile(latest, snapshot)
            iteration = _last_iteration(os.path.join(work, "train.log"))
            (cer,) = measure(work, snapshot, [13], options.jobs)
            with open(checks, "a", encoding="utf-8") as out:
                out.write("{}\t{}\t{:.4f}\t{:.0f}\n".format(time.strftime("%H:%M:%S"), iteration,
                                                            cer, time.time() - started))
            print("iteration {}: check CER {:.2%}".format(iteration, cer), flush=True)
            if best is None or cer < best:
                best = cer
                shutil.copyfile(snapshot, os.path.join(work, "best.checkpoint"))
        if finished:
            break
    return trainer.returncode


def _last_iteration(log_path):
    """The number of lines trained so far, from lstmtraining's log."""
    found = "?"
    with open(log_path, encoding="utf-8", errors="replace") as log:
        for line in log:
            match = re.search(r"At iteration (\d+)/(\d+)/(\d+)", line)
            if match:
                found = match.group(2)
    return found


def check(options):
    cers = measure(os.path.abspath(options.work), options.checkpoint, [7, 13], options.jobs)
    print("check lines: psm 7 {:.2%}, psm 13 {:.2%}".format(*cers))


def word_list(corpus, out, least_syllable=3, least_phrase=25):
    """Tibetan words from the corpus for the model's dictionary: syllables that occur at least
    least_syllable times, and runs of two and three syllables that occur at least least_phrase
    times (the corpus has no word breaks: frequent runs stand in for words of more syllables)."""
    opener = lzma.open if corpus.endswith(".xz") else open
    counts = collections.Counter()
    with opener(corpus, "rt", encoding="utf-8") as lines:
        for line in lines:
            for phrase in re.split("[\u0f0d\u0f0e\u0f14\\s]+", common.taught_text(line)):
                syllables = [part for part in phrase.split(common.TSHEG) if part]
                for size in (1, 2, 3):
                    for start in range(len(syllables) - size + 1):
                        counts[common.TSHEG.join(syllables[start:start + size])] += 1
    words = sorted(word for word, count in counts.items()
                   if count >= (least_syllable if common.TSHEG not in word else least_phrase))
    with open(out, "w", encoding="utf-8") as output:
        output.write("\n".join(words) + "\n")
    return len(words)


def finish(options):
    work = os.path.abspath(options.work)
    folder = os.path.join(work, "finish")
    os.makedirs(folder, exist_ok=True)
    if options.float_out:
        os.makedirs(os.path.dirname(os.path.abspath(options.float_out)), exist_ok=True)
        to_traineddata(work, options.checkpoint, options.float_out)
        print("{}: {} bytes (float, to continue training from)".format(
            options.float_out, os.path.getsize(options.float_out)))
    integer = os.path.join(folder, options.name + ".traineddata")
    to_traineddata(work, options.checkpoint, integer, integer=True)
    parts = os.path.join(folder, options.name + ".")
    run(["combine_tessdata", "-u", integer, parts], stdout=subprocess.DEVNULL)
    _, unicharset = start_parts(work)
    words = word_list(options.corpus, parts + "words")
    print("{} words in the word list".format(words))
    run(["wordlist2dawg", parts + "words", parts + "lstm-word-dawg", parts + "lstm-unicharset"],
        stdout=subprocess.DEVNULL)
    run(["combine_tessdata", "-o", integer, parts + "lstm-word-dawg"], stdout=subprocess.DEVNULL)
    os.makedirs(os.path.dirname(os.path.abspath(options.out)), exist_ok=True)
    shutil.copyfile(integer, options.out)
    print("{}: {} bytes".format(options.out, os.path.getsize(options.out)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    steps = parser.add_subparsers(dest="step", required=True)
    step = steps.add_parser("prepare")
    for name in ("start", "corpus", "pages_dir", "work"):
        step.add_argument(name)
    step.add_argument("--lines", type=int, default=24000)
    step.add_argument("--first", type=int, default=0)
    step.add_argument("--seed", type=int, default=31)
    step.add_argument("--check-pages", type=int, default=16)
    step.add_argument("--real-share", type=float, default=0.1)
    step.add_argument("--clean-lines", type=int, default=0)
    step.add_argument("--jobs", type=int, default=8)
    step = steps.add_parser("train")
    step.add_argument("work")
    step.add_argument("--iterations", type=int, default=60000)
    step.add_argument("--continue-from")
    step.add_argument("--threads", type=int, default=4)
    step.add_argument("--check-every", type=float, default=20)
    step.add_argument("--jobs", type=int, default=4)
    step = steps.add_parser("check")
    step.add_argument("work")
    step.add_argument("checkpoint")
    step.add_argument("--jobs", type=int, default=4)
    step = steps.add_parser("finish")
    for name in ("work", "checkpoint", "corpus", "out"):
        step.add_argument(name)
    step.add_argument("--name", default="bod_woodblock")
    step.add_argument("--float-out", help="also keep the float model here")
    options = parser.parse_args()
    result = {"prepare": prepare, "train": train, "check": check, "finish": finish}[options.step](options)
    sys.exit(result or 0)


if __name__ == "__main__":
    main()
