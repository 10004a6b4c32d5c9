#!/usr/bin/env python3
"""Writes the engine's generated sounds. Run by the build.

    generate_sounds.py <sounds folder> <song source folder>

Into the sounds folder (GameResources/sounds/ of the build):
  chime.wav  a 2-D effect: 48000 Hz mono 16-bit, 0.4 s, a struck two-partial chime that starts at
             full level on its first sample and dies away.
  hum.wav    a 3-D loop: 22050 Hz mono 16-bit, 1 s of 441 Hz and 882 Hz partials, whole periods
             only, so it loops without a seam.
Into the song source folder, for oggenc to encode into sounds/music/:
  dawn.wav, dusk.wav  44100 Hz stereo 16-bit, 24 s each (longer than a song's 20 s fade at
             44100 Hz): steady chords at a constant level, with a short fade-in and fade-out.
"""

import array
import math
import os
import sys
import wave


def write_wav(path, rate, channels, frames):
    """frames: a list of per-frame tuples of floats in [-1, 1]."""
    data = array.array("h", (int(round(max(-1.0, min(1.0, value)) * 32767))
                             for frame in frames for value in frame))
    if sys.byteorder != "little":
        data.byteswap()
    with wave.open(path, "wb") as out:
        out.setnchannels(channels)
        out.setsampwidth(2)
        out.setframerate(rate)
        out.writeframes(data.tobytes())


def chime():
    rate = 48000
    frames = []
    for i in range(int(rate * 0.4)):
        t = i / rate
        envelope = math.exp(-t * 9.0)
        value = 0.5 * math.cos(2 * math.pi * 880 * t) + 0.2 * math.cos(2 * math.pi * 1320 * t)
        frames.append((value * envelope,))
    return rate, 1, frames


def hum():
    rate = 22050
    frames = []
    for i in range(rate):
        t = i / rate
        value = 0.35 * math.sin(2 * math.pi * 441 * t) + 0.15 * math.sin(2 * math.pi * 882 * t)
        frames.append((value,))
    return rate, 1, frames


def song(left_tones, right_tones, seconds=24):
    """Whole-hertz tones repeat every second: one second is computed and repeated."""
    rate = 44100
    second = []
    for i in range(rate):
        t = i / rate
        left = sum(a * math.sin(2 * math.pi * f * t) for f, a in left_tones)
        right = sum(a * math.sin(2 * math.pi * f * t) for f, a in right_tones)
        second.append((left, right))
    frames = second * seconds
    ramp = rate // 100
    tail = rate // 2
    total = len(frames)
    for i in range(ramp):
        g = i / ramp
        frames[i] = (frames[i][0] * g, frames[i][1] * g)
    for i in range(tail):
        g = i / tail
        k = total - 1 - i
        frames[k] = (frames[k][0] * g, frames[k][1] * g)
    return rate, 2, frames


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    sounds, songs = sys.argv[1], sys.argv[2]
    os.makedirs(sounds, exist_ok=True)
    os.makedirs(songs, exist_ok=True)
    write_wav(os.path.join(sounds, "chime.wav"), *chime())
    write_wav(os.path.join(sounds, "hum.wav"), *hum())
    write_wav(os.path.join(songs, "dawn.wav"),
              *song([(220, 0.2), (277, 0.12), (330, 0.12)], [(220, 0.2), (330, 0.12), (440, 0.08)]))
    write_wav(os.path.join(songs, "dusk.wav"),
              *song([(196, 0.2), (247, 0.12), (294, 0.12)], [(196, 0.2), (294, 0.12), (392, 0.08)]))


if __name__ == "__main__":
    main()
