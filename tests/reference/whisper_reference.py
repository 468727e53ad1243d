"""The reference Whisper of the tests and the benchmark: Hugging Face transformers over torch.

Outputs, for a model folder (the files the hub serves) and WAV clips (16 kHz mono 16-bit):

  whisper_reference.py outputs --model DIR --cache DIR [--compute-type float32|int8] WAV...
      For each clip, a folder under the cache named by a hash of the clip's samples, the
      model's files, the compute type and this script:
        features.f32   log-mel features, float32 little-endian, [n_mels][3000] (mel-major)
        encoder.f32    encoder output, float32, [1500][d_model]
        result.json    {"features": [rows, cols], "encoder": [rows, cols],
                        "start": [...], "greedy_ids": [...], "greedy_text": "...",
                        "beam_ids": [...], "beam_text": "...", "no_speech_prob": p}
      greedy_ids and beam_ids are the tokens after the start sequence, end of text excluded.
      Prints one JSON object to stdout: {clip path: its folder}. Clips already in the cache
      are not recomputed (torch is not even imported when all are there).

  whisper_reference.py timing --model DIR --threads N [--compute-type T] --clip WAV --long WAV
      Prints one JSON object of timings in milliseconds (medians) and figures:
        load_ms, features_ms_per_30s, encoder_ms (one 30 s window), decoder_greedy_ms_per_token,
        decoder_beam5_ms_per_token, rtf_60s (time to transcribe the long file / its duration),
        rss_mb (peak resident memory of this process), long_text.

The generation used (our decoding defaults mirror it):
  model.generate(input_features, language="en", task="transcribe", return_timestamps=False,
                 num_beams=1 | 5, do_sample=False, length_penalty=1.0, early_stopping=False)
  - start sequence: decoder_start_token_id, the language token, the task token, then
    no_timestamps_token_id (all from generation_config.json);
  - generation_config's suppress_tokens masked at every step, begin_suppress_tokens at the
    first generated step; max_length from generation_config.json (448, start tokens included);
  - short-form (a single 30 s window): no temperature fallback, no no-speech gating;
  - beam search ranks finished hypotheses by sum of log-probabilities / generated length
    (length_penalty 1.0, end of text counted) and stops when no open beam can beat the
    worst of the 5 finished ones.
no_speech_prob is softmax(logits after the start-of-transcript token)[no_timestamps - 1].
"""

import argparse
import hashlib
import json
import os
import pathlib
import resource
import shutil
import statistics
import sys
import time
import wave

SCRIPT = pathlib.Path(__file__).resolve()
MODEL_FILES = ("config.json", "generation_config.json", "preprocessor_config.json",
               "model.safetensors", "vocab.json", "merges.txt", "added_tokens.json",
               "special_tokens_map.json", "normalizer.json")
BEAMS = 5


def read_wav(path):
    import numpy as np
    with wave.open(str(path), "rb") as w:
        if w.getframerate() != 16000 or w.getnchannels() != 1 or w.getsampwidth() != 2:
            raise SystemExit(f"{path}: want 16 kHz mono 16-bit PCM")
        data = w.readframes(w.getnframes())
    return np.frombuffer(data, dtype="<i2").astype(np.float32) / 32768.0


def model_identity(model_dir):
    h = hashlib.sha256()
    for name in MODEL_FILES:
        f = model_dir / name
        if f.exists():
            st = f.stat()
            h.update(f"{name}:{st.st_size}:{f.resolve()}".encode())
    return h.hexdigest()


def clip_key(clip, model_id, compute_type):
    h = hashlib.sha256()
    h.update(SCRIPT.read_bytes())
    h.update(model_id.encode())
    h.update(compute_type.encode())
    with wave.open(str(clip), "rb") as w:
        h.update(w.readframes(w.getnframes()))
    return h.hexdigest()[:24]


class Reference:
    def __init__(self, model_dir, compute_type, threads):
        import torch
        from transformers import WhisperForConditionalGeneration, WhisperProcessor
        torch.set_num_threads(threads)
        self.torch = torch
        start = time.perf_counter()
        model = WhisperForConditionalGeneration.from_pretrained(str(model_dir), torch_dtype=torch.float32)
        model.eval()
        if compute_type == "int8":
            # Dynamic quantisation of the linear layers (weights per tensor, activations at
            # run time); attention products stay float32.
            model = torch.quantization.quantize_dynamic(model, {torch.nn.Linear}, dtype=torch.qint8)
        self.processor = WhisperProcessor.from_pretrained(str(model_dir))
        self.load_ms = (time.perf_counter() - start) * 1000
        self.model = model
        self.config = model.generation_config

    def features(self, audio, **kwargs):
        return self.processor.feature_extractor(audio, sampling_rate=16000, return_tensors="pt",
                                                **kwargs)

    def encode(self, features):
        with self.torch.no_grad():
            return self.model.model.encoder(features).last_hidden_state

    def generate(self, encoded, beams):
        from transformers.modeling_outputs import BaseModelOutput
        with self.torch.no_grad():
            return self.model.generate(
                encoder_outputs=BaseModelOutput(last_hidden_state=encoded),
                language="en", task="transcribe", return_timestamps=False,
                num_beams=beams, do_sample=False, length_penalty=1.0, early_stopping=False)[0].tolist()

    def start_sequence(self):
        c = self.config
        return [c.decoder_start_token_id, c.lang_to_id["<|en|>"], c.task_to_id["transcribe"],
                c.no_timestamps_token_id]

    def no_speech_prob(self, encoded):
        torch = self.torch
        with torch.no_grad():
            ids = torch.tensor([[self.config.decoder_start_token_id]])
            out = self.model.model.decoder(input_ids=ids, encoder_hidden_states=encoded)
            logits = self.model.proj_out(out.last_hidden_state)[0, -1]
            return float(torch.softmax(logits.float(), dim=-1)[self.config.no_timestamps_token_id - 1])

    def generated(self, sequence):
        start = len(self.start_sequence())
        if sequence[:start] != self.start_sequence():
            raise SystemExit(f"unexpected start sequence {sequence[:start]}")
        body = sequence[start:]
        eot = self.config.eos_token_id
        return body[:body.index(eot)] if eot in body else body

    def text(self, ids):
        return self.processor.tokenizer.decode(ids, skip_special_tokens=True).strip()


def write_f32(path, tensor):
    import numpy as np
    np.ascontiguousarray(tensor.detach().numpy(), dtype="<f4").tofile(path)


def outputs(args):
    model_dir = pathlib.Path(args.model)
    model_id = model_identity(model_dir)
    cache = pathlib.Path(args.cache)
    todo, folders = [], {}
    for clip in args.clips:
        folder = cache / clip_key(clip, model_id, args.compute_type)
        folders[clip] = str(folder)
        if not (folder / "result.json").exists():
            todo.append((clip, folder))
    if todo:
        ref = Reference(model_dir, args.compute_type, args.threads)
        for clip, folder in todo:
            # Written aside and renamed whole: test processes running at once share the cache.
            partial = cache / f".{folder.name}.{os.getpid()}"
            partial.mkdir(parents=True, exist_ok=True)
            features = ref.features(read_wav(clip)).input_features
            encoded = ref.encode(features)
            greedy = ref.generated(ref.generate(encoded, 1))
            beam = ref.generated(ref.generate(encoded, BEAMS))
            write_f32(partial / "features.f32", features[0])
            write_f32(partial / "encoder.f32", encoded[0])
            result = {
                "clip": str(clip), "compute_type": args.compute_type,
                "features": list(features.shape[1:]), "encoder": list(encoded.shape[1:]),
                "start": ref.start_sequence(),
                "greedy_ids": greedy, "greedy_text": ref.text(greedy),
                "beam_ids": beam, "beam_text": ref.text(beam),
                "no_speech_prob": ref.no_speech_prob(encoded),
            }
            (partial / "result.json").write_text(json.dumps(result))
            try:
                partial.rename(folder)
            except OSError:  # another process got there first with the same outputs
                shutil.rmtree(partial)
    json.dump(folders, sys.stdout, indent=1)
    print()


def median_ms(fn, runs):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        fn()
        times.append((time.perf_counter() - start) * 1000)
    return statistics.median(times)


def timing(args):
    import numpy as np
    ref = Reference(pathlib.Path(args.model), args.compute_type, args.threads)
    clip = read_wav(args.clip)
    long = read_wav(args.long)
    window = np.resize(long, 30 * 16000)
    features = ref.features(window).input_features
    ref.encode(features)  # warm-up: first calls allocate and pick kernels
    figures = {"threads": args.threads, "compute_type": args.compute_type, "load_ms": ref.load_ms,
               "features_ms_per_30s": median_ms(lambda: ref.features(window), 5),
               "encoder_ms": median_ms(lambda: ref.encode(features), args.runs)}
    encoded = ref.encode(ref.features(clip).input_features)
    for beams, name in ((1, "decoder_greedy_ms_per_token"), (BEAMS, "decoder_beam5_ms_per_token")):
        tokens = len(ref.generate(encoded, beams)) - len(ref.start_sequence())
        figures[name] = median_ms(lambda: ref.generate(encoded, beams), args.runs) / max(tokens, 1)
    torch = ref.torch

    def transcribe_long():
        # Long-form: the reference's sequential 30 s windows, which need timestamps.
        inputs = ref.features(long, truncation=False, padding="longest", return_attention_mask=True)
        with torch.no_grad():
            ids = ref.model.generate(inputs.input_features, attention_mask=inputs.attention_mask,
                                     language="en", task="transcribe", return_timestamps=True)
        figures["long_text"] = ref.text(ids[0].tolist())

    figures["rtf_60s"] = median_ms(transcribe_long, 1) / 1000 / (len(long) / 16000)
    figures["rss_mb"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    json.dump(figures, sys.stdout, indent=1)
    print()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    out = sub.add_parser("outputs")
    out.add_argument("--cache", required=True)
    out.add_argument("clips", nargs="+")
    tim = sub.add_parser("timing")
    tim.add_argument("--clip", required=True)
    tim.add_argument("--long", required=True)
    tim.add_argument("--runs", type=int, default=3)
    for p in (out, tim):
        p.add_argument("--model", required=True, help="a folder holding the model's files")
        p.add_argument("--compute-type", default="float32", choices=("float32", "int8"))
        p.add_argument("--threads", type=int, default=2)
    args = parser.parse_args()
    os.environ.setdefault("TOKENIZERS_PARALLELISM", "false")
    import warnings
    warnings.filterwarnings("ignore")
    if args.command == "outputs":
        outputs(args)
    else:
        timing(args)


if __name__ == "__main__":
    main()
