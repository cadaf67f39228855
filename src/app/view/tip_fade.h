// The full-screen tip's life, free of any toolkit: shown opaque for 19
// ticks of 0.1 s, then 0.05 less opaque per tick, hidden when it reaches
// 0 (the 39th tick). Main thread only.
#pragma once

namespace qeb::view {

class TipFade {
 public:
  static constexpr int kTickMs = 100;
  static constexpr int kOpaqueTicks = 19;
  static constexpr int kFadeSteps = 20;  // of 0.05 each

  // Entering full screen.
  void Start() {
    m_drawing = true;
    m_ticks = 0;
    m_fadeSteps = 0;
  }
  // Leaving full screen: hidden at once.
  void End() { m_drawing = false; }
  // One timer tick; false when the timer should stop (the tip is hidden).
  bool Tick();

  bool Drawing() const { return m_drawing; }
  // 1.0 down to 0. Counted in whole steps so twenty steps of 0.05 end at
  // exactly 0 (adding floats would leave a crumb above 0 and need a 21st).
  float Alpha() const { return 1.0f - 0.05f * static_cast<float>(m_fadeSteps); }
  int Ticks() const { return m_ticks; }

 private:
  bool m_drawing = false;
  int m_ticks = 0;
  int m_fadeSteps = 0;
};

}  // namespace qeb::view
