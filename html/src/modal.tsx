// A centred card over a dimmed page; the file chooser lives in it. It takes
// the focus when it opens, and Escape or Ctrl+C (which refuses a transfer
// in the terminal too) closes it.
import { Component, type ComponentChildren } from 'preact';

interface ModalProps {
  show: boolean;
  onClose: () => void;
  children?: ComponentChildren;
}

export class Modal extends Component<ModalProps> {
  private focus = (box: HTMLElement | null) => (box?.querySelector('input, button') as HTMLElement | null)?.focus();

  render({ show, onClose, children }: ModalProps) {
    if (!show) return null;
    return (
      <div class="modal" role="dialog" aria-modal="true" onKeyDown={(e) => (e.key === 'Escape' || (e.ctrlKey && e.key === 'c')) && onClose()}>
        <div class="modal-background" />
        <div class="modal-content">
          <div class="box" ref={this.focus}>{children}</div>
        </div>
      </div>
    );
  }
}
