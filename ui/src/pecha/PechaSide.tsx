import { MIRROR_TRANSFORM, PECHA_FONT_FAMILY, PECHA_SIDE_WIDTH, labelTransform, type PechaSideDrawing } from "./pechaSide";

/** One pecha side drawn as SVG elements; the same drawing the print file writes as markup. */
export function PechaSide({ side }: { side: PechaSideDrawing }) {
  return (
    <svg
      className="pecha-side"
      xmlns="http://www.w3.org/2000/svg"
      viewBox={`0 0 ${PECHA_SIDE_WIDTH} ${side.height}`}
      role="img"
      aria-label={side.name}
    >
      <rect width={PECHA_SIDE_WIDTH} height={side.height} fill="#fff" />
      <g fill="#000" stroke="#000" transform={side.mirror ? MIRROR_TRANSFORM : undefined}>
        {side.frames.map((frame, k) => (
          <rect
            key={k}
            x={frame.x}
            y={frame.y}
            width={frame.width}
            height={frame.height}
            fill="none"
            strokeWidth={frame.strokeWidth}
          />
        ))}
        <path d={side.rules} fill="none" strokeWidth={1} />
        <g stroke="none" fontFamily={`${PECHA_FONT_FAMILY}, serif`}>
          {side.lines.map((line, k) => (
            <text key={k} x={line.x} y={line.y} fontSize={22} xmlSpace="preserve">
              {line.text}
            </text>
          ))}
          {side.labels.map((at, k) => (
            <text
              key={`label-${k}`}
              x={at.x}
              y={at.y}
              fontSize={14}
              textAnchor="middle"
              dominantBaseline="central"
              transform={labelTransform(at)}
            >
              {side.label}
            </text>
          ))}
        </g>
      </g>
    </svg>
  );
}
