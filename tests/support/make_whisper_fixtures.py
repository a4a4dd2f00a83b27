#!/usr/bin/env python3
"""Makes the local engine's fixtures: short 16 kHz clips spoken by espeak-ng (English, German,
French, Spanish, speech under noise, silence, a recording over 30 s) and, for each model, the
token ids the model's reference implementation generates for them greedily.

Run by hand, never by the suite (it needs PyPI packages):

    python3 -m venv /tmp/whisper-ref
    /tmp/whisper-ref/bin/pip install torch transformers numpy huggingface_hub
    /tmp/whisper-ref/bin/python tests/support/make_whisper_fixtures.py            # clips + tokens
    /tmp/whisper-ref/bin/python tests/support/make_whisper_fixtures.py --tokens-only
    /tmp/whisper-ref/bin/python tests/support/make_whisper_fixtures.py --spectrogram-only
    taskset -c 0,1 /tmp/whisper-ref/bin/python tests/support/make_whisper_fixtures.py --time MODEL_DIR

The models come from the hub (fetched once with the HF_* variables of the environment) into its
cache (HF_HUB_CACHE / HF_HOME/hub / ~/.cache/huggingface/hub), the layout the engine's tests
read. Many threads on a shared machine slow torch down badly: OMP_NUM_THREADS=4 helps. espeak-ng
and ffmpeg come from Debian (scripts/install-deps).

Long-form decoding differs from the reference's own: it seeks by the timestamps it generates;
here windows are cut every 30 s, without timestamps, and the reference is run the same way.

Decoding is the reference's default short-form greedy generation: language and task tokens,
<|notimestamps|>, the configured suppressed tokens and begin-suppressed tokens, up to the
model's max_length. A recording over 30 s is cut into consecutive 30 s windows; each window
after the first is given the tokens generated so far as previous context (<|startofprev|>,
the last 223 of them), which is how the engine decodes long recordings.

--time prints, as JSON, the reference's seconds for the bench clips (the bench runs this with
MURMURLY_REFERENCE_PYTHON set, in the same run as its own measurements).
"""
import argparse
import json
import os
import re
import subprocess
import sys
import tempfile
import time
import wave

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "..", "engine", "fixtures")
RATE = 16000
WINDOW = 30 * RATE
MODELS = ["openai/whisper-tiny", "openai/whisper-base", "openai/whisper-tiny.en"]

# name, espeak voice, language given to the model ("auto": detected), text, noise (SNR in dB or None)
SPEECH = [
    ("en_weather", "en-us", "en", "The weather will be sunny tomorrow with a light breeze from the west.", None),
    ("en_meeting", "en-us", "en", "Please move the meeting to Thursday afternoon at three o'clock.", None),
    ("en_groceries", "en-gb", "en", "Remember to buy milk, bread, eggs and a bag of apples.", None),
    ("en_numbers", "en-us", "en", "The train leaves at seven fifteen from platform number twelve.", None),
    ("en_question", "en-us", "en", "Could you send me the report before the end of the day?", None),
    ("en_email", "en-gb", "en", "Thank you for your quick reply. I will review the document tonight.", None),
    ("en_short", "en-us", "en", "Hello.", None),
    ("en_auto", "en-us", "auto", "This sentence is transcribed with the language detected from the audio.", None),
    ("en_noise_20db", "en-us", "en", "The quick brown fox jumps over the lazy dog.", 20),
    ("en_noise_10db", "en-us", "en", "Open the window, it is getting warm in here.", 10),
    ("en_noise_5db", "en-gb", "en", "We should finish the project by the end of next week.", 5),
    ("de_weather", "de", "de", "Morgen wird es sonnig und warm, mit einer leichten Brise.", None),
    ("de_train", "de", "de", "Der Zug nach Berlin fährt um acht Uhr vom Hauptbahnhof ab.", None),
    ("de_auto", "de", "auto", "Ich habe heute keine Zeit, aber morgen komme ich gerne vorbei.", None),
    ("fr_weather", "fr-fr", "fr", "Demain il fera beau et chaud dans tout le pays.", None),
    ("fr_meeting", "fr-fr", "fr", "La réunion commence à dix heures dans la grande salle.", None),
    ("fr_noise_15db", "fr-fr", "fr", "Je voudrais un café et un croissant, s'il vous plaît.", 15),
    ("es_weather", "es", "es", "Mañana hará sol y mucho calor en la ciudad.", None),
    ("es_question", "es", "es", "¿Dónde está la estación de tren más cercana?", None),
    ("es_auto", "es", "auto", "Me gustaría reservar una mesa para dos personas esta noche.", None),
]
# A prompt given as previous context.
PROMPTED = [("en_prompted", "en-us", "en", "Murmurly types the words where the cursor is.", None, "Murmurly dictation")]
LONG_TEXT = (
    "This is a longer recording that goes on for more than thirty seconds. "
    "It is made of several sentences, spoken one after the other, about nothing in particular. "
    "The first part of the recording fills a whole window of audio. "
    "The rest of it follows in a second window, which is decoded with the text of the first as its context. "
    "Long dictations like this one happen when someone writes a whole paragraph in one go. "
    "At the end, the two parts are joined into one transcript."
)
# Speech of a given length for the bench: sentences spoken until the length, then silence.
BENCH_TEXT = (
    "Speech recognition on a laptop should feel instant. "
    "The words appear where the cursor is, a moment after the key is released. "
    "Nothing leaves the computer, and no account is needed. "
    "A small model is fast, a larger one makes fewer mistakes. "
    "Both run on the processor, using every core it has. "
    "The first time, the model is downloaded and kept for later. "
)
BENCH = [("bench_05s", 5), ("bench_10s", 10), ("bench_30s", 30)]
# Texts whose token ids the tokenizer must reproduce (the prompt's encoding).
TOKENIZER_TEXTS = [
    " Murmurly dictation",
    " Hello, world! It's 2027; we'll see what they've done.",
    "  two  spaces\tand a tab\nnew line",
    " Grüße aus München, ça va? ¿Qué tal?",
    " 3.14159 and 1,000,000 items",
    " don't   STOP",
]


def speak(voice, text):
    with tempfile.TemporaryDirectory() as tmp:
        raw = os.path.join(tmp, "raw.wav")
        out = os.path.join(tmp, "out.wav")
        subprocess.run(["espeak-ng", "-v", voice, "-s", "150", "-w", raw, text], check=True)
        subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-i", raw, "-ar", str(RATE), "-ac", "1",
                        "-sample_fmt", "s16", out], check=True)
        return read_wav(out)


def read_wav(path):
    with wave.open(path, "rb") as w:
        assert w.getframerate() == RATE and w.getnchannels() == 1 and w.getsampwidth() == 2
        return np.frombuffer(w.readframes(w.getnframes()), dtype=np.int16).astype(np.float32) / 32768.0


def write_wav(path, samples):
    pcm = np.clip(np.round(samples * 32767.0), -32768, 32767).astype(np.int16)
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(pcm.tobytes())


def with_noise(samples, snr_db, seed):
    rng = np.random.default_rng(seed)
    noise = rng.normal(0.0, 1.0, samples.shape).astype(np.float32)
    signal_power = float(np.mean(samples ** 2))
    noise *= np.sqrt(signal_power / (10 ** (snr_db / 10)) / float(np.mean(noise ** 2)))
    return samples + noise


def make_clips():
    os.makedirs(os.path.join(FIXTURES, "clips"), exist_ok=True)
    clips = []
    pad = np.zeros(RATE // 4, dtype=np.float32)
    for i, (name, voice, language, text, snr) in enumerate(SPEECH):
        samples = np.concatenate([pad, speak(voice, text), pad])
        if snr is not None:
            samples = with_noise(samples, snr, seed=i)
        clips.append({"name": name, "language": language, "text": text, "prompt": "", "samples": samples})
    for name, voice, language, text, snr, prompt in PROMPTED:
        samples = np.concatenate([pad, speak(voice, text), pad])
        clips.append({"name": name, "language": language, "text": text, "prompt": prompt, "samples": samples})
    clips.append({"name": "silence", "language": "en", "text": "", "prompt": "",
                  "samples": np.zeros(3 * RATE, dtype=np.float32)})
    clips.append({"name": "noise_only", "language": "en", "text": "", "prompt": "",
                  "samples": with_noise(np.full(3 * RATE, 0.01, dtype=np.float32), 0, seed=99) * 0.1})
    long_parts = [speak("en-us", s.strip() + ".") for s in LONG_TEXT.split(". ") if s.strip()]
    long = np.concatenate([np.concatenate([p, np.zeros(RATE // 3, dtype=np.float32)]) for p in long_parts])
    assert len(long) > WINDOW, "the long clip must be over 30 s"
    clips.append({"name": "en_long", "language": "en", "text": LONG_TEXT, "prompt": "", "samples": long})
    for name, seconds in BENCH:
        pieces, spoken, total = [], [], 0
        for sentence in [s.strip() + "." for s in BENCH_TEXT.split(". ") if s.strip()]:
            part = speak("en-us", sentence.rstrip("."))
            if total + len(part) > seconds * RATE:
                break
            pieces.append(part)
            spoken.append(sentence.rstrip(".") + ".")
            total += len(part)
        if not pieces:  # the first sentence is longer than the clip: cut it
            part = speak("en-us", BENCH_TEXT.split(". ")[0])[: seconds * RATE]
            pieces, spoken = [part], [BENCH_TEXT.split(". ")[0]]
        samples = np.concatenate(pieces)
        samples = np.concatenate([samples, np.zeros(seconds * RATE - len(samples), dtype=np.float32)])
        clips.append({"name": name, "language": "en", "text": " ".join(spoken), "prompt": "", "samples": samples})
    for clip in clips:
        write_wav(os.path.join(FIXTURES, "clips", clip["name"] + ".wav"), clip["samples"])
        del clip["samples"]
    with open(os.path.join(FIXTURES, "clips.json"), "w") as f:
        json.dump(clips, f, indent=1, ensure_ascii=False)
        f.write("\n")


def words(text):
    text = re.sub(r"[^\w\s']", " ", text.lower())
    return text.split()


def word_errors(reference, hypothesis):
    ref, hyp = words(reference), words(hypothesis)
    row = list(range(len(hyp) + 1))
    for i, r in enumerate(ref, 1):
        previous, row[0] = row[0], i
        for j, h in enumerate(hyp, 1):
            previous, row[j] = row[j], min(row[j] + 1, row[j - 1] + 1, previous + (r != h))
    return row[len(hyp)], len(ref)


class Reference:
    def __init__(self, model_dir):
        import torch
        from transformers import WhisperForConditionalGeneration, WhisperProcessor
        self.torch = torch
        self.processor = WhisperProcessor.from_pretrained(model_dir)
        self.model = WhisperForConditionalGeneration.from_pretrained(model_dir, torch_dtype=torch.float32).eval()
        self.gen = self.model.generation_config
        self.tokenizer = self.processor.tokenizer

    def prefix_length(self, sequence):
        sot = self.gen.decoder_start_token_id
        return sequence.index(sot) + (4 if self.gen.is_multilingual else 2)

    def window(self, samples, language, context):
        torch = self.torch
        features = self.processor.feature_extractor(samples, sampling_rate=RATE, return_tensors="pt").input_features
        kwargs = dict(return_timestamps=False, do_sample=False, num_beams=1)
        if self.gen.is_multilingual:  # an English-only model takes neither
            kwargs["task"] = "transcribe"
            if language != "auto":
                kwargs["language"] = language
        if context:
            kwargs["prompt_ids"] = torch.tensor([self.gen.prev_sot_token_id] + context[-223:])
        with torch.no_grad():
            out = self.model.generate(features, **kwargs)
        sequence = out[0].tolist() if hasattr(out, "tolist") else out.sequences[0].tolist()
        if self.gen.decoder_start_token_id in sequence:
            sequence = sequence[self.prefix_length(sequence):]
        while sequence and sequence[-1] == self.gen.eos_token_id:
            sequence.pop()
        return sequence

    def transcribe(self, samples, language, prompt):
        context = self.tokenizer.encode(" " + prompt.strip(), add_special_tokens=False) if prompt.strip() else []
        tokens = []
        for start in range(0, len(samples), WINDOW):
            part = samples[start:start + WINDOW]
            if start > 0 and len(part) < RATE // 5:
                break
            generated = self.window(part, language, context)
            tokens += generated
            context += generated
        return tokens


def model_dir(repo):
    from huggingface_hub import snapshot_download
    return snapshot_download(repo, allow_patterns=["*.json", "*.txt", "model.safetensors"])


def write_tokens(models):
    with open(os.path.join(FIXTURES, "clips.json")) as f:
        clips = json.load(f)
    for repo in models:
        reference = Reference(model_dir(repo))
        results, errors, total = {}, 0, 0
        for clip in clips:
            samples = read_wav(os.path.join(FIXTURES, "clips", clip["name"] + ".wav"))
            tokens = reference.transcribe(samples, clip["language"], clip["prompt"])
            text = reference.tokenizer.decode(tokens, skip_special_tokens=True).strip()
            e, n = word_errors(clip["text"], text)
            errors, total = errors + e, total + n
            results[clip["name"]] = {"tokens": tokens, "text": text}
            print(f"{repo} {clip['name']}: {text!r} ({e}/{n} word errors)", flush=True)
        summary = {"model": repo, "word_error_rate": errors / max(total, 1), "clips": results,
                   "tokenizer": {t: reference.tokenizer.encode(t, add_special_tokens=False) for t in TOKENIZER_TEXTS}}
        name = repo.split("/")[-1]
        with open(os.path.join(FIXTURES, f"{name}.json"), "w") as f:
            json.dump(summary, f, indent=1, ensure_ascii=False)
            f.write("\n")
        print(f"{repo}: word error rate {summary['word_error_rate']:.3f} over {total} words", flush=True)


def write_spectrogram():
    """The reference feature extractor's mel filters (80 bins whole, 128 bins as row sums) and
    the first frames of one clip's log-mel spectrogram, with its padded window's maximum."""
    from transformers import WhisperFeatureExtractor
    extractor = WhisperFeatureExtractor(feature_size=80)
    wide = WhisperFeatureExtractor(feature_size=128)
    samples = read_wav(os.path.join(FIXTURES, "clips", "en_weather.wav"))
    features = extractor(samples, sampling_rate=RATE, return_tensors="np").input_features[0]
    result = {
        "filters80": np.asarray(extractor.mel_filters, dtype=np.float64).T.round(10).tolist(),
        "filters128_row_sums": np.asarray(wide.mel_filters, dtype=np.float64).sum(axis=0).round(10).tolist(),
        "clip": "en_weather",
        "frames": 40,
        "log_mel_first_frames": features[:, :40].astype(np.float64).round(6).tolist(),
        "log_mel_max": float(features.max()),
        "log_mel_min": float(features.min()),
    }
    with open(os.path.join(FIXTURES, "spectrogram.json"), "w") as f:
        json.dump(result, f)
        f.write("\n")


def time_reference(directory, repeats):
    import torch
    reference = Reference(directory)
    result = {}
    for name, seconds in BENCH:
        samples = read_wav(os.path.join(FIXTURES, "clips", name + ".wav"))
        reference.transcribe(samples, "en", "")  # warm
        best = None
        for _ in range(repeats):
            start = time.perf_counter()
            reference.transcribe(samples, "en", "")
            elapsed = time.perf_counter() - start
            best = elapsed if best is None else min(best, elapsed)
        result[name] = best
    result["threads"] = torch.get_num_threads()
    print(json.dumps(result))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tokens-only", action="store_true")
    parser.add_argument("--time", metavar="MODEL_DIR")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--spectrogram-only", action="store_true")
    parser.add_argument("--models", nargs="*", default=MODELS, help="hub repositories (default: %(default)s)")
    args = parser.parse_args()
    if args.time:
        time_reference(args.time, args.repeats)
        return
    if args.spectrogram_only:
        write_spectrogram()
        return
    if not args.tokens_only:
        make_clips()
    write_spectrogram()
    write_tokens(args.models)


if __name__ == "__main__":
    sys.exit(main())
