// The backend's mixer: every playing channel resampled, faded, panned and filtered into one
// stereo float block, on the sample clock.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "render/audio/AudioEngine.h"

namespace audio_detail {
namespace {

// Turns the low 32 bits of a 32.32 fixed-point position into a fraction in [0, 1). For example,
// low bits of 2147483648 give 0.5.
constexpr float kFractionScale = 1.0f / 4294967296.0f;

// Adds frames while both interpolation points lie inside data[0, available): linear
// interpolation at the 32.32 position, times gains that start at (left, right) and move by
// (stepLeft, stepRight) per frame (Ramp) or stay (no Ramp). Returns the frames done and advances
// `position`.
template <int Channels, bool Ramp>
size_t mixInterpolated(const float* data, uint64_t available, uint64_t& position, uint64_t step,
                       float* output, size_t frames, float left, float right, float stepLeft,
                       float stepRight) {
  // With fewer than two frames there is no pair to interpolate between, so nothing is mixed here.
  // The callers handle a lone last frame with mixEdgeFrame.
  if (available < 2) return 0;
  // A position at or past limit would read data[index + 1] beyond the end. For example, with 10
  // frames available the limit is 9 << 32: positions just below 9.0 read frames 8 and 9, and 9.0
  // itself is refused.
  const uint64_t limit = (available - 1) << 32;
  if (position >= limit) return 0;
  size_t count = frames;
  if (step > 0) {
    // Ceiling division counts the steps from position that stay below limit. A gap of 10 with step
    // 4 gives 3 frames, at +0, +4 and +8. With step 0 (pitch 0) the position never moves, so every
    // requested frame reads the same point.
    const uint64_t reachable = (limit - position + step - 1) / step;
    if (reachable < count) count = static_cast<size_t>(reachable);
  }
  uint64_t p = position;
  for (size_t k = 0; k < count; ++k) {
    const uint64_t index = p >> 32;
    // Truncating to uint32_t keeps only the fractional half of the position.
    const float fraction = static_cast<float>(static_cast<uint32_t>(p)) * kFractionScale;
    float gainLeft = left;
    float gainRight = right;
    if constexpr (Ramp) {
      // Each gain is rebuilt from the start value plus k steps rather than summed frame by frame,
      // so rounding does not build up over long runs.
      gainLeft += stepLeft * static_cast<float>(k);
      gainRight += stepRight * static_cast<float>(k);
    }
    // Mono samples go to both outputs. Stereo frames sit at 2 * index, and frame[2] and frame[3]
    // are the next frame's left and right.
    if constexpr (Channels == 1) {
      const float a = data[index];
      const float value = a + (data[index + 1] - a) * fraction;
      output[2 * k] += value * gainLeft;
      output[2 * k + 1] += value * gainRight;
    } else {
      const float* frame = data + 2 * index;
      output[2 * k] += (frame[0] + (frame[2] - frame[0]) * fraction) * gainLeft;
      output[2 * k + 1] += (frame[1] + (frame[3] - frame[1]) * fraction) * gainRight;
    }
    p += step;
  }
  // The position is written back once, so callers see where mixing stopped, whether the output or
  // the data ran out first.
  position = p;
  return count;
}

// Picks the template at run time: a channel count of 1 is mono, and any other count is handled as
// stereo.
size_t mixInterpolated(int channels, const float* data, uint64_t available, uint64_t& position,
                       uint64_t step, float* output, size_t frames, float left, float right,
                       float stepLeft, float stepRight) {
  // The ramped kernel is used only when a gain step is nonzero, so constant-gain runs skip the
  // per-frame gain arithmetic.
  const bool ramp = stepLeft != 0.0f || stepRight != 0.0f;
  auto mix = [&](auto kernel) {
    return kernel(data, available, position, step, output, frames, left, right, stepLeft, stepRight);
  };
  if (channels == 1) return ramp ? mix(mixInterpolated<1, true>) : mix(mixInterpolated<1, false>);
  return ramp ? mix(mixInterpolated<2, true>) : mix(mixInterpolated<2, false>);
}

// One frame between `current` and `next` (both frames of `channels` samples).
void mixEdgeFrame(int channels, const float* current, const float* next, uint64_t position,
                  float* output, float left, float right) {
  // current is already the frame at the integer part, so only the fractional bits of the position
  // matter here.
  const float fraction = static_cast<float>(static_cast<uint32_t>(position)) * kFractionScale;
  // A null next interpolates towards zero, so a last frame fades linearly to silence across the
  // step.
  const float l = current[0] + ((next ? next[0] : 0.0f) - current[0]) * fraction;
  // For mono, the single sample feeds both sides.
  const float r = channels == 1 ? l : current[1] + ((next ? next[1] : 0.0f) - current[1]) * fraction;
  output[0] += l * left;
  output[1] += r * right;
}

// Reads the volume from fade points kept sorted by clock. Before the first point it holds the
// first volume, after the last point the last volume, and between two points it interpolates
// linearly. For example, points (100, 0.0) and (200, 1.0) give 0.5 at clock 150. An empty list
// means full volume.
float fadeAt(const std::vector<FadePoint>& fades, uint64_t clock) {
  if (fades.empty()) return 1.0f;
  if (clock <= fades.front().clock) return fades.front().volume;
  for (size_t i = 1; i < fades.size(); ++i) {
    if (clock <= fades[i].clock) {
      const FadePoint& a = fades[i - 1];
      const FadePoint& b = fades[i];
      // Reaching index i means clock is greater than fades[i - 1].clock and at most
      // fades[i].clock. So b.clock - a.clock is positive and the division cannot be by zero, even
      // if two clocks were equal.
      const double t = static_cast<double>(clock - a.clock) / static_cast<double>(b.clock - a.clock);
      return static_cast<float>(a.volume + (b.volume - a.volume) * t);
    }
  }
  return fades.back().volume;
}

// The first fade point after `clock`, or 0 when none is.
uint64_t nextFadeClock(const std::vector<FadePoint>& fades, uint64_t clock) {
  // A clock of 0 doubles as "none". A point at clock 0 can never lie after a clock, so the two
  // cannot be confused, and mixChannel treats 0 as no boundary.
  for (const FadePoint& point : fades) {
    if (point.clock > clock) return point.clock;
  }
  return 0;
}

}  // namespace

// Runs a one-pole low-pass on each side. Each frame, y moves towards prewet * x by coefficient
// times the gap, and the output blends dry input with postwet filtered signal. For example, with
// coefficient 0.5, y at 0, x at 1 and prewet 1, y becomes 0.5. memory carries y across blocks so
// the filter stays continuous, and addDSP resets it.
void DSPImpl::process(float* stereo, size_t frames, float coefficient) {
  float y0 = memory[0];
  float y1 = memory[1];
  for (size_t k = 0; k < frames; ++k) {
    const float x0 = stereo[2 * k];
    const float x1 = stereo[2 * k + 1];
    y0 += coefficient * (x0 * prewet - y0);
    y1 += coefficient * (x1 * prewet - y1);
    stereo[2 * k] = dry * x0 + postwet * y0;
    stereo[2 * k + 1] = dry * x1 + postwet * y1;
  }
  memory[0] = y0;
  memory[1] = y1;
}

// Copies the listener position and derives a unit right vector from forward and up. The rest of
// the mixer uses the right vector for panning.
ListenerFrame SystemImpl::listenerFrame() const {
  ListenerFrame frame{};
  frame.position[0] = listenerPosition.x;
  frame.position[1] = listenerPosition.y;
  frame.position[2] = listenerPosition.z;
  const double f[3] = {listenerForward.x, listenerForward.y, listenerForward.z};
  const double u[3] = {listenerUp.x, listenerUp.y, listenerUp.z};
  // Right-handed: right = forward x up; left-handed: right = up x forward.
  double r[3] = {f[1] * u[2] - f[2] * u[1], f[2] * u[0] - f[0] * u[2], f[0] * u[1] - f[1] * u[0]};
  // Negating forward x up gives up x forward, which is the right vector for left-handed
  // coordinates.
  if (!rightHanded) {
    for (double& c : r) c = -c;
  }
  const double length = std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]);
  // If forward and up are parallel or zero, or the length overflows, there is no usable right
  // vector. channelTargetGains then leaves every source centred.
  frame.hasRight = length > 1e-12 && std::isfinite(length);
  for (int i = 0; i < 3; ++i) frame.right[i] = frame.hasRight ? r[i] / length : 0.0;
  return frame;
}

void SystemImpl::channelTargetGains(const ChannelImpl& channel, const ListenerFrame& listener,
                                    float& left, float& right) const {
  // 2D channels get their volume on both sides, with no distance rolloff and no pan.
  if (!channel.is3D) {
    left = right = channel.volume;
    return;
  }
  const double d[3] = {channel.position3D.x - listener.position[0],
                       channel.position3D.y - listener.position[1],
                       channel.position3D.z - listener.position[2]};
  const double distance = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
  const double clamped = std::clamp(distance, kMinDistance, kMaxDistance);
  // Applies inverse-distance rolloff: full level up to kMinDistance, then min / (min + scale * (d
  // - min)), held flat beyond kMaxDistance. With min 1 and scale 1, for example, a distance of 3
  // gives 1/3.
  const double attenuation = kMinDistance / (kMinDistance + kRolloffScale * (clamped - kMinDistance));
  double pan = 0.0;
  // pan is the cosine between the source direction and the listener's right. A source sitting on
  // the listener stays centred rather than dividing by a near-zero distance.
  if (listener.hasRight && distance > 1e-9) {
    pan = (d[0] * listener.right[0] + d[1] * listener.right[1] + d[2] * listener.right[2]) / distance;
    pan = std::clamp(pan, -1.0, 1.0);
  }
  // Both sides at full level in front, behind and at the listener; one side falls away as the
  // source moves to the other.
  const double base = channel.volume * attenuation;
  // A pan of 0 gives 1 on both sides. A pan of 1 gives left sqrt(0) = 0 and right sqrt(min(1, 2))
  // = 1. A pan of 0.5 gives left about 0.707 and right 1.
  left = static_cast<float>(base * std::sqrt(std::min(1.0, 1.0 - pan)));
  right = static_cast<float>(base * std::sqrt(std::min(1.0, 1.0 + pan)));
}

// Splits the request into chunks of at most kMixBlockFrames, because mixChannel's scratch buffer
// holds only one such block of stereo frames.
void SystemImpl::mixLocked(float* output, size_t frames) {
  while (frames > 0) {
    const size_t block = std::min(frames, kMixBlockFrames);
    mixBlock(output, block);
    output += 2 * block;
    frames -= block;
  }
}

void SystemImpl::mixBlock(float* output, size_t frames) {
  // Channels add into the output, so it must start from silence. The listener frame is taken once,
  // so every channel in the block pans against the same listener.
  std::fill(output, output + 2 * frames, 0.0f);
  const ListenerFrame listener = listenerFrame();
  // i advances only when the channel is kept, because erase shifts the next voice into slot i.
  for (size_t i = 0; i < voices.size();) {
    ChannelImpl* channel = voices[i];
    mixChannel(*channel, output, frames, listener);
    if (channel->ended) {
      voices.erase(voices.begin() + static_cast<std::ptrdiff_t>(i));
      // Ended channels leave the mix and wait in endsPending, where System::update reports them
      // outside the audio callback.
      channel->state = ChannelState::EndPending;
      endsPending.push_back(channel);
    } else {
      ++i;
    }
  }
  // The clock moves only after every channel has mixed, so each channel sees clock as the first
  // frame of this block.
  clock += frames;
  // Summed channels can exceed full scale, so each sample is clamped to [-1, 1].
  for (size_t k = 0; k < 2 * frames; ++k) output[k] = std::clamp(output[k], -1.0f, 1.0f);
}

void SystemImpl::mixChannel(ChannelImpl& channel, float* output, size_t frames,
                            const ListenerFrame& listener) {
  // A paused channel renders nothing and keeps its position, gains and fade points unchanged.
  if (channel.paused) {
    // A delayed stop still happens while paused.
    if (channel.delayEnd != 0 && channel.delayStops && channel.delayEnd <= clock + frames) {
      channel.ended = true;
    }
    return;
  }
  float targetLeft, targetRight;
  channelTargetGains(channel, listener, targetLeft, targetRight);
  // On its first mixed block a channel starts at its target gains, with no ramp, so a new play
  // does not fade in from zero.
  if (!channel.gainsSet) {
    channel.gainsSet = true;
    channel.gainLeft = targetLeft;
    channel.gainRight = targetRight;
    channel.rampFramesLeft = 0;
  } else if (targetLeft != channel.targetLeft || targetRight != channel.targetRight) {
    channel.rampFramesLeft = kGainRampFrames;
    channel.rampLeft = (targetLeft - channel.gainLeft) / kGainRampFrames;
    channel.rampRight = (targetRight - channel.gainRight) / kGainRampFrames;
  }
  channel.targetLeft = targetLeft;
  channel.targetRight = targetRight;

  // With DSPs attached, the channel renders alone into scratch, so the filters touch only its
  // signal before it is added to the output.
  const bool filtered = !channel.dsps.empty();
  float* destination = output;
  if (filtered) {
    destination = scratch.data();
    std::fill(destination, destination + 2 * frames, 0.0f);
  }
  // Computes the resampling step in 32.32. For example, a 44100 Hz source at pitch 1 on a 48000 Hz
  // output gives 0.91875 * 2^32, which rounds to 3946001203.
  const double stepValue =
      std::ldexp(static_cast<double>(channel.sourceRate) * channel.pitch / sampleRate, 32);
  const uint64_t step = static_cast<uint64_t>(std::llround(stepValue));

  // Splits the block into runs over which the combined gain changes linearly. Each run ends at the
  // delay end, the next fade point, the end of the gain ramp, or the block end.
  size_t i = 0;
  while (i < frames) {
    const uint64_t now = clock + i;
    // delayEnd 0 means no end. When it is reached, the channel stops or pauses as delayStops says,
    // and delayEnd is cleared so it acts once.
    if (channel.delayEnd != 0 && now >= channel.delayEnd) {
      if (channel.delayStops) channel.ended = true;
      else channel.paused = true;
      channel.delayEnd = 0;
      break;
    }
    // Frames before delayStart are skipped silently. The position does not advance, so the sound
    // starts where it was once the start arrives.
    if (now < channel.delayStart) {
      i += static_cast<size_t>(std::min<uint64_t>(frames - i, channel.delayStart - now));
      continue;
    }
    size_t end = frames;
    // delayEnd - clock turns the absolute clock into an offset within the block. delayEnd is
    // greater than now here, and now is at least clock, so the subtraction cannot wrap.
    if (channel.delayEnd != 0) end = static_cast<size_t>(std::min<uint64_t>(end, channel.delayEnd - clock));
    const uint64_t fadeBoundary = nextFadeClock(channel.fades, now);
    if (fadeBoundary != 0) end = static_cast<size_t>(std::min<uint64_t>(end, fadeBoundary - clock));
    if (channel.rampFramesLeft > 0) end = std::min(end, i + static_cast<size_t>(channel.rampFramesLeft));
    // Every bound above lies past i, because delayEnd and fadeBoundary are both greater than now
    // and any ramp has frames left. So n is at least 1, and the divisions by n below are defined.
    const size_t n = end - i;

    // Runs are cut at fade points, so the fade is linear inside a run and a fixed per-frame step
    // reproduces it exactly.
    const float fadeStart = fadeAt(channel.fades, now);
    const float fadeEnd = fadeAt(channel.fades, now + n);
    float endLeft = channel.gainLeft;
    float endRight = channel.gainRight;
    if (channel.rampFramesLeft > 0) {
      // When the ramp finishes on this run, the gains snap to the targets so float error does not
      // leave them slightly off.
      if (static_cast<size_t>(channel.rampFramesLeft) == n) {
        endLeft = channel.targetLeft;
        endRight = channel.targetRight;
      } else {
        endLeft += channel.rampLeft * static_cast<float>(n);
        endRight += channel.rampRight * static_cast<float>(n);
      }
    }
    const float startLeft = channel.gainLeft * fadeStart;
    const float startRight = channel.gainRight * fadeStart;
    // Folds gain and fade into one per-frame step. For example, going from 1.0 to 0.5 over 100
    // frames steps by -0.005.
    const float stepLeft = (endLeft * fadeEnd - startLeft) / static_cast<float>(n);
    const float stepRight = (endRight * fadeEnd - startRight) / static_cast<float>(n);
    // Returns fewer than n frames only when a non-looping source or a finished stream runs out.
    const size_t done = renderSource(channel, destination + 2 * i, n, step, startLeft, startRight,
                                     stepLeft, stepRight);
    channel.gainLeft = endLeft;
    channel.gainRight = endRight;
    if (channel.rampFramesLeft > 0) channel.rampFramesLeft -= static_cast<int>(n);
    // The source is exhausted, so the rest of the block stays silent and the channel ends.
    if (done < n) {
      channel.ended = true;
      break;
    }
    i += n;
  }
  // A delay that ends with this block ends the channel now, not at the next one.
  if (!channel.ended && channel.delayEnd != 0 && channel.delayEnd <= clock + frames) {
    if (channel.delayStops) channel.ended = true;
    else channel.paused = true;
    channel.delayEnd = 0;
  }

  // Fade points wholly in the past no longer shape the curve.
  const uint64_t after = clock + frames;
  // The latest point at or before the block end is kept as the anchor fadeAt interpolates from.
  // With points at 100, 200 and 300 and after at 250, only 100 is removed.
  while (channel.fades.size() >= 2 && channel.fades[1].clock <= after) {
    channel.fades.erase(channel.fades.begin());
  }

  if (filtered) {
    // The chain runs from its last entry to its first.
    for (auto it = channel.dsps.rbegin(); it != channel.dsps.rend(); ++it) {
      (*it)->process(destination, frames, lowPassCoefficient);
    }
    // The filtered signal is added into the shared output, which holds the other channels' sums.
    for (size_t k = 0; k < 2 * frames; ++k) output[k] += destination[k];
  }
}

// Mixes PCM in interpolated runs. When a run stops short, it either wraps a looping sound, ends a
// one-shot, or mixes the single last frame that has no right-hand neighbour.
size_t SystemImpl::renderSource(ChannelImpl& channel, float* output, size_t frames, uint64_t step,
                                float left, float right, float stepLeft, float stepRight) {
  if (channel.decoder) {
    return renderStream(channel, output, frames, step, left, right, stepLeft, stepRight);
  }
  const PcmData& pcm = *channel.pcm;
  const int channels = pcm.channels;
  const float* data = pcm.samples.data();
  const uint64_t length = pcm.frames;
  // wrap is the sound length in 32.32, so the modulo below keeps the fractional part across a
  // loop.
  const uint64_t wrap = length << 32;
  size_t done = 0;
  while (done < frames) {
    // Sub-runs continue the gain line from frame done, so a wrap does not restart the ramp or
    // fade.
    const float l = left + stepLeft * static_cast<float>(done);
    const float r = right + stepRight * static_cast<float>(done);
    done += mixInterpolated(channels, data, length, channel.position, step, output + 2 * done,
                            frames - done, l, r, stepLeft, stepRight);
    if (done == frames) break;
    // A short run leaves the position either past the data or on the last frame.
    const uint64_t index = channel.position >> 32;
    if (index >= length) {
      if (!channel.looping) return done;
      // For example, with 100 frames, a position of 101.25 becomes 1.25.
      channel.position %= wrap;
      continue;
    }
    // The last frame, interpolated towards the first (looping) or towards silence.
    mixEdgeFrame(channels, data + index * channels, channel.looping ? data : nullptr,
                 channel.position, output + 2 * done, left + stepLeft * static_cast<float>(done),
                 right + stepRight * static_cast<float>(done));
    // After the edge frame, the next pass finds the index at or past the length and either wraps
    // or returns.
    channel.position += step;
    ++done;
  }
  return done;
}

// Streams through a sliding window of decoded frames. channel.position counts from the window's
// first frame, so dropping consumed frames must also shift the position.
size_t SystemImpl::renderStream(ChannelImpl& channel, float* output, size_t frames, uint64_t step,
                                float left, float right, float stepLeft, float stepRight) {
  const int channels = channel.sourceChannels;
  float* window = channel.window.data();
  size_t done = 0;
  while (done < frames) {
    // Drop what the position has passed, then top the window up.
    const uint64_t index = channel.position >> 32;
    // Drops only frames the position has fully passed. If a large step jumped beyond the window,
    // only the frames present are dropped, and the rest of the offset stays in the position.
    const size_t drop = static_cast<size_t>(std::min<uint64_t>(index, channel.windowFrames));
    if (drop > 0) {
      std::memmove(window, window + drop * channels,
                   (channel.windowFrames - drop) * channels * sizeof(float));
      channel.windowFrames -= drop;
      channel.position -= static_cast<uint64_t>(drop) << 32;
    }
    // Tops the window up to kStreamWindowFrames, passing the looping flag to the decoder. A short
    // read marks the decoder finished, and it is not read again afterwards.
    if (!channel.decoderFinished && channel.windowFrames < kStreamWindowFrames) {
      const size_t wanted = kStreamWindowFrames - channel.windowFrames;
      const size_t got =
          channel.decoder->read(window + channel.windowFrames * channels, wanted, channel.looping);
      channel.windowFrames += got;
      if (got < wanted) channel.decoderFinished = true;
    }
    const float l = left + stepLeft * static_cast<float>(done);
    const float r = right + stepRight * static_cast<float>(done);
    const size_t mixed = mixInterpolated(channels, window, channel.windowFrames, channel.position,
                                         step, output + 2 * done, frames - done, l, r, stepLeft,
                                         stepRight);
    done += mixed;
    // Keeps looping while frames were mixed or more data can still arrive.
    if (mixed > 0 || !channel.decoderFinished) continue;
    // The stream has ended: the last frame fades towards silence, then nothing is left.
    const uint64_t at = channel.position >> 32;
    // Nothing remains under the position, so the stream has no more frames to give.
    if (channel.windowFrames == 0 || at >= channel.windowFrames) return done;
    mixEdgeFrame(channels, window + at * channels, nullptr, channel.position, output + 2 * done,
                 l, r);
    channel.position += step;
    ++done;
  }
  return done;
}

}  // namespace audio_detail
